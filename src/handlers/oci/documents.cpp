// Manifests, tag lists and referrers lists as metadata documents: the body
// a blob at the metadata path of (label, key), the validators in the row.
#include "base/io.h"
#include "core/proxy.h"
#include "handlers/oci/handler.h"
#include "store/database/db.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {

base::Time ContainerHandler::now() const { return proxy_->clock(); }

base::Result<int64_t> ContainerHandler::storeContainerMetadata(const base::Context& ctx, std::string_view label,
                                                               std::string_view key, std::string_view etag,
                                                               const containerMetadataDocument& doc) {
  if (proxy_->DB == nullptr || proxy_->Storage == nullptr) return static_cast<int64_t>(doc.body.size());
  const std::string path = metadataStoragePath(label, key);
  auto body = base::NewStringReader(doc.body);
  auto stored = proxy_->Storage->Store(ctx, path, *body);
  if (!stored) return base::Fail(stored.error(), "storing metadata");
  auto text = [](std::string_view v) { return v.empty() ? std::nullopt : std::optional<std::string>(v); };
  auto time = [](base::Time t) { return t.IsZero() ? std::nullopt : std::optional<base::Time>(t); };
  database::MetadataCacheEntry row;
  row.Ecosystem = std::string(label);
  row.Name = std::string(key);
  row.StoragePath = path;
  row.ETag = text(etag);
  row.Link = text(doc.link);
  row.ContentType = text(doc.contentType);
  row.ContentDigest = text(doc.contentDigest);
  row.Size = stored->Size;
  row.LastModified = time(doc.lastModified);
  row.FetchedAt = time(doc.fetchedAt);
  if (auto up = proxy_->DB->UpsertMetadataCache(row); !up) return base::Fail(up.error());
  return stored->Size;
}

base::Result<std::optional<ContainerHandler::loadedMetadata>> ContainerHandler::loadContainerMetadata(
    const base::Context& ctx, std::string_view label, std::string_view key) {
  using none = std::optional<loadedMetadata>;
  if (proxy_->DB == nullptr || proxy_->Storage == nullptr) return none();
  auto row = proxy_->DB->GetMetadataCache(label, key);
  if (!row) return base::Fail(row.error());
  if (!*row) return none();
  auto blob = proxy_->Storage->Open(ctx, (*row)->StoragePath);
  if (!blob) return none();  // a miss: the next fetch writes the blob again
  auto body = proxy_->ReadMetadataSized(**blob, -1);
  (void)(*blob)->Close();
  if (!body) return base::Fail(body.error());
  // Blob and row are written one after the other, so two stores of one key
  // (two instances, or a tag that moved) can leave one document's row
  // beside the other's blob. The recorded size then names other bytes and
  // would go out as a Content-Length that is not the body's: a miss.
  if ((*row)->Size && *(*row)->Size != static_cast<int64_t>(body->size())) return none();
  proxy_->recordMetadataRead(**row);
  return loadedMetadata{std::move(**row), std::move(*body)};
}

base::Result<std::optional<cachedContainerTags>> ContainerHandler::loadContainerTags(const base::Context& ctx,
                                                                                    std::string_view label,
                                                                                    std::string_view key,
                                                                                    std::string_view defaultType) {
  auto loaded = loadContainerMetadata(ctx, label, key);
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded) return std::optional<cachedContainerTags>();
  auto& [row, body] = **loaded;
  cachedContainerTags doc;
  doc.size = row.Size.value_or(static_cast<int64_t>(body.size()));
  doc.body = std::move(body);
  doc.contentType = row.ContentType && !row.ContentType->empty() ? *row.ContentType : std::string(defaultType);
  doc.etag = row.ETag.value_or("");
  doc.link = row.Link.value_or("");
  doc.fetchedAt = row.FetchedAt.value_or(base::Time{});
  return std::optional<cachedContainerTags>(std::move(doc));
}

base::Status ContainerHandler::storeContainerTags(const base::Context& ctx, std::string_view label,
                                                  std::string_view key, cachedContainerTags& doc) {
  containerMetadataDocument d{doc.body, doc.link, doc.contentType, "", base::Time{}, doc.fetchedAt};
  auto size = storeContainerMetadata(ctx, label, key, doc.etag, d);
  if (!size) {
    return base::Fail(size.error(), label == kOCIReferrersLabel ? "storing referrers" : "storing tag list");
  }
  doc.size = *size;
  return base::Ok();
}

}  // namespace tarnwick::handler
