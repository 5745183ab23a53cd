#pragma once
// A forward-only tar reader for the ustar, GNU (long names and links) and
// PAX header forms. It hands out raw type flags and link targets, and reads
// either from a stream or, without copying, from bytes held in memory.
// Sparse members (GNU's own header form and its PAX forms 0.0, 0.1 and 1.0)
// come out as the file they stand for: the real name and size, the holes
// read as zeros.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace tarnwick::archives::detail {

struct SparseRecords;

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
  // when the archive stops before its end or the entry is sparse (its bytes
  // are not stored as one stretch).
  base::Result<std::string_view> View();
  bool InMemory() const { return src_ == nullptr; }
  bool Sparse() const { return sparse_; }
  // Bytes of the current entry still to be read, holes included.
  int64_t Remaining() const { return remaining_; }

  // One stretch of a sparse file's data: its offset in the file and length.
  struct Fragment {
    int64_t offset = 0, length = 0;
  };

 private:
  base::IOResult readRaw(char* p, size_t n);
  base::IOResult readStored(char* p, size_t n);
  base::Status skip(int64_t n);
  base::Result<std::string> readSpecial(int64_t size);
  base::Status readOldGNUSparseMap(const char* block, std::vector<Fragment>& out);
  base::Result<int64_t> readSparseMap10(int64_t stored, std::vector<Fragment>& out);
  // Turns the entry just read into the file it stands for when it is
  // sparse, reading its map; leaves any other entry alone.
  base::Status sparseMember(const char* block, const SparseRecords& sp, TarHeader& h);

  base::Reader* src_ = nullptr;
  std::string_view mem_;
  int64_t remaining_ = 0;  // of the current entry, as read (holes included)
  int64_t stored_ = 0;     // of the current entry's bytes in the archive
  int64_t padding_ = 0;    // after the current entry
  bool sparse_ = false;
  int64_t size_ = 0;                 // of the current sparse entry
  std::vector<Fragment> fragments_;  // of the current sparse entry, in order
  size_t fragment_ = 0;              // the first that does not end before the read position
  base::Error err_;                  // sticky
};

}  // namespace tarnwick::archives::detail
