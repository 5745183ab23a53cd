/*
 * Adapts a gcs::Bucket to the storage interface. Most calls forward straight to the bucket. Open
 * and Size turn the client's not-found error into ErrBlobNotFound, and SignedURL turns its
 * cannot-sign error into ErrSignedURLUnsupported. Store routes the caller's bytes through
 * storedDigest, so the result carries the written size together with a hex digest. ListPrefix
 * copies the client's object records into storage ObjectInfo values.
 */
#include "store/storage/gcs_storage.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "store/storage/stored_digest.h"

namespace tarnwick::storage {

namespace {

// Any error other than the client's not-found sentinel is returned unchanged.
base::Error mapNotFound(const base::Error& e) { return base::Is(e, gcs::ErrObjectNotFound) ? ErrBlobNotFound : e; }

}  // namespace

base::Result<std::unique_ptr<Storage>> OpenGCS(const base::Context& ctx, std::string_view url) {
  auto b = gcs::OpenBucket(ctx, url);
  if (!b) return base::Fail(b.error());
  return std::unique_ptr<Storage>(std::make_unique<GCS>(std::move(*b), std::string(url)));
}

base::Status GCS::Delete(const base::Context& ctx, std::string_view key) { return bucket_->Delete(ctx, key); }

base::Result<bool> GCS::Exists(const base::Context& ctx, std::string_view key) { return bucket_->Exists(ctx, key); }

base::Result<base::ReadCloserPtr> GCS::Open(const base::Context& ctx, std::string_view key) {
  auto r = bucket_->Open(ctx, key);
  if (!r) return base::Fail(mapNotFound(r.error()));
  return r;
}

// Only the cannot-sign sentinel is mapped; other signing failures pass through as they are.
base::Result<std::string> GCS::SignedURL(const base::Context& ctx, std::string_view key, base::Duration lifetime) {
  auto r = bucket_->SignedURL(ctx, key, lifetime);
  if (!r && base::Is(r.error(), gcs::ErrCannotSign)) return base::Fail(ErrSignedURLUnsupported);
  return r;
}

base::Result<int64_t> GCS::Size(const base::Context& ctx, std::string_view key) {
  auto r = bucket_->Size(ctx, key);
  if (!r) return base::Fail(mapNotFound(r.error()));
  return r;
}

base::Result<StoreResult> GCS::Store(const base::Context& ctx, std::string_view key, base::Reader& r) {
  // Write reads the caller's data through digest.reader(), so the digest is fed by the same bytes
  // that are uploaded. The hex is taken only after Write has returned.
  storedDigest digest(r);
  auto n = bucket_->Write(ctx, key, digest.reader());
  if (!n) return base::Fail(n.error());
  return StoreResult{*n, digest.hex()};
}

base::Result<int64_t> GCS::UsedSpace(const base::Context& ctx) { return bucket_->UsedSpace(ctx); }

base::Result<std::vector<ObjectInfo>> GCS::ListPrefix(const base::Context& ctx, std::string_view prefix) {
  auto r = bucket_->ListPrefix(ctx, prefix);
  if (!r) return base::Fail(r.error());
  std::vector<ObjectInfo> out;
  out.reserve(r->size());
  // Names are moved out of the client's results, which are dropped once the copy is made.
  for (auto& o : *r) out.push_back({std::move(o.Name), o.Size, o.ModTime});
  return out;
}

}  // namespace tarnwick::storage
