/*
 * GCS owns one gcs::Bucket and keeps the URL it was opened with. Every storage call is forwarded
 * to that bucket, Close releases nothing, and URL returns the kept string. OpenGCS is how one is
 * built: it opens the bucket from the URL and hands both to the constructor.
 */
#pragma once
// GCS: the Storage of a Google Cloud Storage bucket ("gs://bucket"), an
// adapter over the gcs client that maps its sentinels to the storage ones.
#include <memory>
#include <string>

#include "store/storage/gcs.h"
#include "store/storage/storage.h"

namespace tarnwick::storage {

// Besides Storage it implements PrefixLister, so callers that test for that interface can list
// keys under a prefix.
class GCS final : public Storage, public PrefixLister {
 public:
  GCS(std::unique_ptr<gcs::Bucket> bucket, std::string url) : bucket_(std::move(bucket)), url_(std::move(url)) {}

  // There is nothing to release, so every call succeeds, repeated ones included.
  base::Status Close() override { return base::Ok(); }
  base::Status Delete(const base::Context& ctx, std::string_view key) override;
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override;
  base::Result<base::ReadCloserPtr> Open(const base::Context& ctx, std::string_view key) override;
  base::Result<std::string> SignedURL(const base::Context& ctx, std::string_view key,
                                      base::Duration lifetime) override;
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override;
  base::Result<StoreResult> Store(const base::Context& ctx, std::string_view key, base::Reader& r) override;
  // Returns the URL exactly as it was passed to OpenGCS.
  std::string URL() const override { return url_; }
  base::Result<int64_t> UsedSpace(const base::Context& ctx) override;
  base::Result<std::vector<ObjectInfo>> ListPrefix(const base::Context& ctx, std::string_view prefix) override;

 private:
  std::unique_ptr<gcs::Bucket> bucket_;
  std::string url_;
};

base::Result<std::unique_ptr<Storage>> OpenGCS(const base::Context& ctx, std::string_view url);

}  // namespace tarnwick::storage
