#pragma once
// Blob: the Storage of a local directory, S3-compatible storage or Azure
// Blob Storage, over the object-storage drivers of bucket.h. For a local
// directory, reads and the fetch-folder clean-up go straight to the files.
#include <memory>
#include <string>

#include "store/storage/bucket.h"
#include "store/storage/file_bucket.h"
#include "store/storage/storage.h"

namespace tarnwick::storage {

class Blob final : public Storage, public SeekableReads, public PrefixLister, public TemporaryFiles, public FreeSpace {
 public:
  Blob(std::unique_ptr<Bucket> bucket, std::string url, std::string file_root)
      : bucket_(std::move(bucket)), url_(std::move(url)), fileRoot_(std::move(file_root)), kept_(KeptFiles::Limits::ForProcess()) {}

  base::Status Close() override;
  base::Status Delete(const base::Context& ctx, std::string_view key) override;
  base::Result<bool> Exists(const base::Context& ctx, std::string_view key) override;
  base::Result<base::ReadCloserPtr> Open(const base::Context& ctx, std::string_view key) override;
  base::Result<std::string> SignedURL(const base::Context& ctx, std::string_view key,
                                      base::Duration lifetime) override;
  base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) override;
  base::Result<StoreResult> Store(const base::Context& ctx, std::string_view key, base::Reader& r) override;
  std::string URL() const override { return url_; }
  base::Result<int64_t> UsedSpace(const base::Context& ctx) override;
  bool ReadsSeekable() const override { return true; }
  base::Result<std::vector<ObjectInfo>> ListPrefix(const base::Context& ctx, std::string_view prefix) override;
  // Only the file driver writes temporary files; the object stores discard
  // an unfinished upload themselves.
  base::Result<TempSweep> SweepTemporaryFiles(const base::Context& ctx, base::Time cutoff) override;
  // Only the file driver's directory has a free space to tell.
  base::Result<std::optional<int64_t>> FreeBytes() override;

  // The local file of a key, or "" when the key has none (not file storage,
  // or an escaped key that is not a plain relative path).
  std::string localPath(std::string_view key) const;

 private:
  void clearLegacySidecar(std::string_view key) const;
  void removeFetchFolder(std::string_view key) const;

  std::unique_ptr<Bucket> bucket_;
  std::string url_;
  std::string fileRoot_;
  // Descriptors of the local files read lately, for hits of hot blobs.
  KeptFiles kept_;
};

}  // namespace tarnwick::storage
