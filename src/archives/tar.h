#pragma once
// A forward-only tar reader for the ustar, GNU (long names and links) and
// PAX header forms. It hands out raw type flags and link targets, and reads
// either from a stream or, without copying, from bytes held in memory.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"

namespace tarnwick::archives::detail {

struct TarHeader {
  std::string Name;
  std::string Linkname;
  char Typeflag = '0';
  int64_t Mode = 0;
  int64_t Size = 0;
  int64_t ModTime = 0;  // seconds since the epoch
};

inline const base::Error ErrTarHeader = base::Error::New("tar: invalid header");
inline const base::Error ErrTarFieldTooLong = base::Error::New("tar: header field too long");

class TarReader : public base::Reader {
 public:
  explicit TarReader(base::Reader& src) : src_(&src) {}
  explicit TarReader(std::string_view mem) : mem_(mem) {}

  // The next entry's header; ErrEOF at the end of the archive. Unread bytes
  // of the previous entry are skipped.
  base::Result<TarHeader> Next();
  // Bytes of the current entry; ErrEOF at its declared end, ErrUnexpectedEOF
  // when the archive stops before it.
  base::IOResult Read(std::span<char> buf) override;
  // In memory only: the rest of the current entry as a view, or an error
  // when the archive stops before its end.
  base::Result<std::string_view> View();
  bool InMemory() const { return src_ == nullptr; }
  int64_t Remaining() const { return remaining_; }

 private:
  base::IOResult readRaw(char* p, size_t n);
  base::Status skip(int64_t n);
  base::Result<std::string> readSpecial(int64_t size);

  base::Reader* src_ = nullptr;
  std::string_view mem_;
  int64_t remaining_ = 0;  // of the current entry
  int64_t padding_ = 0;    // after the current entry
  base::Error err_;        // sticky
};

}  // namespace tarnwick::archives::detail
