#pragma once
// Local files as object readers: the file driver and Blob's fast path read
// blobs through the same plain, seekable file reader.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"

#include "base/io.h"
#include "base/result.h"
#include "store/storage/storage.h"

namespace tarnwick::storage {

// Opens path read-only. A missing file (or a directory where a blob would
// be) fails with an error wrapping ErrCodeNotFound.
base::Result<base::ReadCloserPtr> OpenLocalFile(const std::string& path);

// Descriptors of recently read files, kept open so that a hit of a hot blob
// costs one fstat rather than an open, a stat and a close. A kept
// descriptor is reused only while its file still has a link and the size
// and modification time it was opened with: a blob replaced (by a rename
// over it), rewritten or deleted on disk is opened afresh, or not at all.
// A blob moved to another name is not noticed; its bytes are still checked
// against its digest wherever they are served.
// Bounded in count; a descriptor unused for the idle time is closed. Readers
// share a descriptor and read it at offsets of their own.
class KeptFiles {
 public:
  struct Limits {
    size_t Files = 1024;
    base::Duration Idle = 30 * base::Second;
    // Sized for a process whose soft limit on open descriptors is
    // openFiles: a quarter of it at most, so that connections, database
    // handles and files being written keep the rest. Kept descriptors that
    // took a process to its limit turned every later open into a failure.
    static Limits ForOpenFiles(uint64_t openFiles);
    // ForOpenFiles of the process's current soft limit.
    static Limits ForProcess();
  };
  explicit KeptFiles(Limits limits);
  ~KeptFiles();
  KeptFiles(const KeptFiles&) = delete;
  KeptFiles& operator=(const KeptFiles&) = delete;

  // As OpenLocalFile.
  base::Result<base::ReadCloserPtr> Open(const std::string& path);
  // Closes the kept descriptor of path, if any (readers still using it keep
  // it until they close).
  void Forget(std::string_view path);
  size_t Kept();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// Removes the file driver's temporary files below root last modified before
// cutoff, and measures the others.
base::Result<TempSweep> SweepTempFiles(const base::Context& ctx, const std::string& root, base::Time cutoff);

}  // namespace tarnwick::storage
