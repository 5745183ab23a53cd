#pragma once
// File-type detection from bytes alone: binary or text, a short format name
// and media type, and for text its Unicode encoding. Detect looks at a whole
// file; DetectPrefix at the first bytes of one and says, through Reason,
// whether more bytes could change the answer. Pure functions, no state.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::magic {

struct Detection {
  std::string Kind;      // "binary", "text", "unknown"
  std::string MIME;      // empty when undecided
  std::string Format;    // "zip", "tar", "json", "text", "git-lfs-pointer", ...
  std::string Encoding;  // "utf-8", "utf-16le", ... for text
  std::string Reason;    // "need-more", "invalid-text", or empty

  bool operator==(const Detection&) const = default;
};

Detection Detect(std::string_view data);
Detection DetectPrefix(std::string_view data);

// TextValidator classifies text written to it in pieces of any size: the
// answer is the same however the bytes were split, including inside a
// multi-byte character. It keeps at most eight bytes and never allocates.
class TextValidator {
 public:
  // Takes the whole piece; never fails.
  size_t Write(std::string_view piece);
  // Kind, Encoding and Reason of everything written so far. In prefix mode a
  // character cut at the end is not held against the data.
  Detection result(bool prefix) const;

 private:
  enum class Enc : uint8_t { UTF8, UTF16LE, UTF16BE, UTF32LE, UTF32BE };
  void start();
  void consume(const unsigned char* p, size_t n);
  void validate(const unsigned char* p, size_t n);
  void validateUTF8(const unsigned char* p, size_t n);
  void validateUTF16(const unsigned char* p, size_t n);
  void validateUTF32(const unsigned char* p, size_t n);
  bool fullRune() const;
  void keepPending(const unsigned char* p, size_t n);

  unsigned char first_[4] = {};
  unsigned char pending_[4] = {};
  int64_t nfirst_ = 0;
  int64_t npending_ = 0;
  Enc encoding_ = Enc::UTF8;
  uint32_t controls_ = 0;
  bool started_ = false;
  bool bom_ = false;
  bool invalid_ = false;
};

}  // namespace tarnwick::magic
