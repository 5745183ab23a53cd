#pragma once
// The blob store: every cached artifact, metadata document and pushed file
// is a byte stream under a slash-separated key. One Storage value serves the
// whole process; it is opened once from the storage URL (OpenBucket) and
// shared by every task.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace tarnwick::storage {

inline const base::Error ErrBlobNotFound = base::Error::New("artifact not found");
inline const base::Error ErrSignedURLUnsupported = base::Error::New("signed URLs not supported by storage backend");
// An object that is there but cannot be read or written now: descriptors
// exhausted, permissions, a full disk. Unlike ErrBlobNotFound it says
// nothing about the object itself, so nothing recorded of it is dropped;
// the request is answered "come back later".
inline const base::Error ErrUnavailable = base::Error::New("storage unavailable");
// A write that found no room left (ENOSPC, a quota): the object was not
// stored.
inline const base::Error ErrFull = base::Error::New("storage is full");

// What Store reports about the bytes it wrote.
struct StoreResult {
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex characters
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Releases the backend; nothing is called after it.
  virtual base::Status Close() = 0;
  // Removes the object; a missing object is no error.
  virtual base::Status Delete(const base::Context& ctx, std::string_view key) = 0;
  // False without error for a missing object.
  virtual base::Result<bool> Exists(const base::Context& ctx, std::string_view key) = 0;
  // A reader of the whole object, closed by the caller; ErrBlobNotFound when missing.
  virtual base::Result<base::ReadCloserPtr> Open(const base::Context& ctx, std::string_view key) = 0;
  // A URL a client can GET the object through for the lifetime;
  // ErrSignedURLUnsupported when the backend cannot sign.
  virtual base::Result<std::string> SignedURL(const base::Context& ctx, std::string_view key,
                                              base::Duration lifetime) = 0;
  // The object's size; ErrBlobNotFound when missing.
  virtual base::Result<int64_t> Size(const base::Context& ctx, std::string_view key) = 0;
  // Writes the whole stream under the key, replacing any object there. The
  // object is readable, whole, as soon as Store returns; on failure nothing
  // is committed under the key.
  virtual base::Result<StoreResult> Store(const base::Context& ctx, std::string_view key, base::Reader& r) = 0;
  // The URL the store was opened with.
  virtual std::string URL() const = 0;
  // The sum of the sizes of all objects.
  virtual base::Result<int64_t> UsedSpace(const base::Context& ctx) = 0;
};

// Offered by stores whose Open readers can seek (found with dynamic_cast).
class SeekableReads {
 public:
  virtual ~SeekableReads() = default;
  virtual bool ReadsSeekable() const = 0;
};

// Offered by readers of blobs that are plain local files (found with
// dynamic_cast on the reader Open returned): the open file itself, so a
// caller can map it or hand it to the kernel instead of copying it through
// the reader. The descriptor stays the reader's and is valid until the
// reader is closed.
class LocalFile {
 public:
  virtual ~LocalFile() = default;
  virtual int FileDescriptor() const = 0;
  // The file's size when it was opened, from the check that it is a regular
  // file, so a caller need not ask the kernel again.
  virtual int64_t SizeWhenOpened() const = 0;
  // The whole file as it was opened, mapped read-only, for a caller about to
  // read all of it: hashing it there costs no copy. Only a descriptor kept
  // from an earlier read, a hot blob's, is mapped, once, and only within a
  // bound on the bytes mapped at a time; nothing otherwise. The bytes stay mapped
  // until the reader is closed. The file can still be cut short under the
  // mapping: read them through base::ReadMapped.
  virtual std::optional<std::string_view> Mapped() const = 0;
};

// Which version of an object a reader reads: its size, its modification
// time and, where the backend has one, its inode (0 otherwise). A cache of
// facts about an object (that it verified whole, say) keeps them only while
// the version it saw still holds.
struct ObjectVersion {
  int64_t Size = -1;
  int64_t ModTimeNs = 0;
  uint64_t Inode = 0;
  bool operator==(const ObjectVersion&) const = default;
};

// Offered by readers that know the version they read (found with
// dynamic_cast on the reader Open returned); nothing when they cannot tell.
class VersionedReader {
 public:
  virtual ~VersionedReader() = default;
  virtual std::optional<ObjectVersion> Version() const = 0;
};

// What a sweep of temporary files found.
struct TempSweep {
  int64_t Removed = 0;       // files removed
  int64_t RemovedBytes = 0;  // their bytes
  int64_t KeptBytes = 0;     // bytes of the younger ones, still being written
};

// Offered by stores that write an object to a temporary file beside it and
// rename it into place (found with dynamic_cast). A process killed while
// writing leaves the temporary file behind; nothing else ever removes it.
class TemporaryFiles {
 public:
  virtual ~TemporaryFiles() = default;
  // Removes the temporary files last modified before cutoff; the zero time
  // removes none and only measures.
  virtual base::Result<TempSweep> SweepTemporaryFiles(const base::Context& ctx, base::Time cutoff) = 0;
};

// Offered by stores on a local file system (found with dynamic_cast): the
// bytes that can still be written, as an unprivileged writer may use them;
// nothing for a store that cannot tell.
class FreeSpace {
 public:
  virtual ~FreeSpace() = default;
  virtual base::Result<std::optional<int64_t>> FreeBytes() = 0;
};

struct ObjectInfo {
  std::string Path;
  int64_t Size = 0;
  base::Time ModTime;
};

// Offered by stores that can list a key prefix (found with dynamic_cast).
class PrefixLister {
 public:
  virtual ~PrefixLister() = default;
  // Every object whose key begins with prefix, the whole subtree.
  virtual base::Result<std::vector<ObjectInfo>> ListPrefix(const base::Context& ctx, std::string_view prefix) = 0;
};

// Opens the store named by a storage URL: "gs://" goes to Google Cloud
// Storage, "file://" to a local directory, "s3://" and "azblob://" to the
// object stores.
base::Result<std::unique_ptr<Storage>> OpenBucket(const base::Context& ctx, std::string_view url);

// 16 lower-case hex characters of fresh randomness: the folder of one fetch.
std::string NewFetchID();

}  // namespace tarnwick::storage
