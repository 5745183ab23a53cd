#pragma once
// The object-storage layer under Blob: one driver per kind of store (a local
// directory, S3-compatible storage, Azure Blob Storage) behind one small
// interface, opened from a URL. Drivers report a missing object with an error
// that wraps ErrCodeNotFound and an operation they cannot do with one that
// wraps ErrCodeUnimplemented, so Blob can map both without knowing the driver.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace tarnwick::storage {

inline const base::Error ErrCodeNotFound = base::Error::New("blob: object not found");
inline const base::Error ErrCodeUnimplemented = base::Error::New("blob: operation not supported");

struct WriterOptions {
  // Bytes gathered before a part (S3) or block (Azure) goes out.
  size_t BufferSize = 5 * 1024 * 1024;
  // Parts uploaded at once.
  int MaxConcurrency = 2;
};

// A streaming writer of one object. Close commits the object; when the
// writer's context is cancelled before Close, Close discards everything
// written (a multipart upload is aborted, a temp file removed) and the key
// keeps whatever it held before.
class BlobWriter : public base::WriteCloser {};

struct Attributes {
  int64_t Size = 0;
  base::Time ModTime;
};

struct ListedObject {
  std::string Key;
  int64_t Size = 0;
  base::Time ModTime;
  bool IsDir = false;
};

class Bucket {
 public:
  virtual ~Bucket() = default;
  virtual base::Result<std::unique_ptr<BlobWriter>> NewWriter(const base::Context& ctx, std::string_view key,
                                                              const WriterOptions& opts) = 0;
  // A reader of the whole object that can also seek (base::Seeker).
  virtual base::Result<base::ReadCloserPtr> NewReader(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Result<Attributes> GetAttributes(const base::Context& ctx, std::string_view key) = 0;
  // Whether the key holds an object: its attributes can be read, or they
  // are missing with ErrCodeNotFound; any other failure is returned.
  virtual base::Result<bool> Exists(const base::Context& ctx, std::string_view key) {
    auto a = GetAttributes(ctx, key);
    if (a) return true;
    if (base::Is(a.error(), ErrCodeNotFound)) return false;
    return base::Fail(a.error());
  }
  virtual base::Status Delete(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Result<std::string> SignedURL(const base::Context& ctx, std::string_view key,
                                              std::string_view method, base::Duration expiry) = 0;
  // Calls fn for every object whose key begins with prefix, no delimiter.
  virtual base::Status List(const base::Context& ctx, std::string_view prefix,
                            const std::function<void(ListedObject)>& fn) = 0;
  virtual base::Status Close() = 0;
};

// Opens "file://<abs dir>?no_tmp_dir=true&metadata=skip" (the query's
// options are the only ones accepted), "s3://bucket?..." or
// "azblob://container?..."; any other scheme fails.
base::Result<std::unique_ptr<Bucket>> OpenBucketURL(const base::Context& ctx, std::string_view url);

// Driver entry points, for OpenBucketURL.
base::Result<std::unique_ptr<Bucket>> OpenFileBucket(std::string_view url);
base::Result<std::unique_ptr<Bucket>> OpenS3Bucket(const base::Context& ctx, std::string_view url);
base::Result<std::unique_ptr<Bucket>> OpenAzureBucket(const base::Context& ctx, std::string_view url);

// The file layout shared by the file driver and Blob's local fast paths:
// the escaped form of a key, with "/" as the directory separator.
std::string escapeKey(std::string_view key);
// escapeKey appended to out, for a caller building a path around it.
void appendEscapedKey(std::string& out, std::string_view key);
// The inverse of escapeKey, for listings.
std::string unescapeKey(std::string_view escaped);

}  // namespace tarnwick::storage
