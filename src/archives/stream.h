#pragma once
// The bounded archive stream: the entries of one package archive read in a
// single forward pass from a reader that need not seek, under budgets for
// raw input, one entry, all entries together and the number of entries.
// Package layering is hidden: a gem yields its data.tar.gz, a Hex package
// its contents.tar.gz, a conda package its info-/pkg- tars, and a bare
// compressed file the tar inside it or one entry named "content".
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archives.h"
#include "base/context.h"
#include "base/io.h"

namespace tarnwick::archives {

// Zero fields take the defaults (defaultMaxBytes, defaultMaxEntries);
// negative fields are refused.
struct StreamOptions {
  int64_t MaxInputBytes = 0;
  int64_t MaxEntryBytes = 0;
  int64_t MaxExpandedBytes = 0;
  int64_t MaxEntries = 0;
};

struct StreamEntry : FileInfo {
  std::string Linkname;     // target of a tar link
  bool IsHardlink = false;  // tar type flag '1'
};

namespace detail {
class streamSource;
}

class Stream : public base::Reader {
 public:
  Stream(base::Context ctx, std::unique_ptr<detail::streamSource> source, StreamOptions options);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Makes the next entry current; base::ErrEOF after the last. A budget
  // refusal fills entry with the refused entry and fails. Errors are sticky.
  base::Status Next(StreamEntry& entry);
  // Bytes of the current entry; ErrEOF at its end.
  base::IOResult Read(std::span<char> buf) override;
  // Passes over a zip entry that was refused for its size or not yet read,
  // giving its reservation back.
  base::Status Skip();
  // Continues after a damaged zip entry; budget refusals stay final.
  base::Status Recover();
  base::Status Close();

  // For the package's own sources: keeps what the source reads from (input
  // wrappers, bytes read into memory) alive until after the source closes.
  void Own(std::shared_ptr<void> p);
  bool IsZipSource() const;

 private:
  base::IOResult readUnknownSize(std::span<char> buf);
  base::Error storeCancel();

  base::Context ctx_;
  std::unique_ptr<detail::streamSource> source_;
  StreamOptions options_;
  int64_t expanded_ = 0;
  int64_t entries_ = 0;
  base::Error err_;
  bool closed_ = false;
  bool unknownSize_ = false;
  int64_t entryBytes_ = 0;
  std::string entryPath_;
  bool hasPending_ = false;
  bool entryRead_ = false;
  int64_t reserved_ = 0;
  std::vector<std::shared_ptr<void>> owned_;
};

using StreamPtr = std::unique_ptr<Stream>;

// Reads from r, which stays the caller's to close.
base::Result<StreamPtr> OpenStreamContext(const base::Context& ctx, std::string_view filename, base::Reader& r,
                                          StreamOptions options);
// Reads data in place; data must outlive the stream.
base::Result<StreamPtr> OpenStreamBytesContext(const base::Context& ctx, std::string_view filename,
                                               std::string_view data, StreamOptions options);

}  // namespace tarnwick::archives
