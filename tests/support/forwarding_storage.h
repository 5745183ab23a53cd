/*
 * Implements every Storage call by handing it, with the same arguments, to one inner store and
 * returning that store's result unchanged, so a derived test store overrides only the calls it
 * alters. Either constructor sets inner_, the pointer every call goes through; the owning form
 * also keeps the store in owned_ so it is destroyed together with this one.
 */
#pragma once
// A store that passes every call to another one: tests derive from it and
// override only the calls they change (opening that waits, reads that fail).
// It owns the other store, or borrows one a fixture keeps.
#include <memory>

#include "store/storage/storage.h"

namespace testsupport {

class ForwardingStorage : public tarnwick::storage::Storage {
 public:
  explicit ForwardingStorage(std::unique_ptr<tarnwick::storage::Storage> inner)
      : owned_(std::move(inner)), inner_(owned_.get()) {}
  // Borrows inner: nothing here frees it, so it has to outlive this store and every call made
  // through it.
  explicit ForwardingStorage(tarnwick::storage::Storage& inner) : inner_(&inner) {}

  tarnwick::base::Status Close() override { return inner_->Close(); }
  tarnwick::base::Status Delete(const tarnwick::base::Context& ctx, std::string_view key) override {
    return inner_->Delete(ctx, key);
  }
  tarnwick::base::Result<bool> Exists(const tarnwick::base::Context& ctx, std::string_view key) override {
    return inner_->Exists(ctx, key);
  }
  tarnwick::base::Result<tarnwick::base::ReadCloserPtr> Open(const tarnwick::base::Context& ctx,
                                                             std::string_view key) override {
    return inner_->Open(ctx, key);
  }
  tarnwick::base::Result<std::string> SignedURL(const tarnwick::base::Context& ctx, std::string_view key,
                                                tarnwick::base::Duration d) override {
    return inner_->SignedURL(ctx, key, d);
  }
  tarnwick::base::Result<int64_t> Size(const tarnwick::base::Context& ctx, std::string_view key) override {
    return inner_->Size(ctx, key);
  }
  tarnwick::base::Result<tarnwick::storage::StoreResult> Store(const tarnwick::base::Context& ctx,
                                                               std::string_view key,
                                                               tarnwick::base::Reader& r) override {
    return inner_->Store(ctx, key, r);
  }
  std::string URL() const override { return inner_->URL(); }
  tarnwick::base::Result<int64_t> UsedSpace(const tarnwick::base::Context& ctx) override {
    return inner_->UsedSpace(ctx);
  }

 private:
  // Empty when the store is borrowed; declared before inner_ so it is initialised first and the
  // owning constructor can take inner_ from owned_.get().
  std::unique_ptr<tarnwick::storage::Storage> owned_;
  tarnwick::storage::Storage* inner_;
};

}  // namespace testsupport
