#pragma once
// A pull decoder of JSON tokens from a byte stream, for documents too large
// to hold whole. It keeps only a read window and the value being taken, and
// checks the grammar as it goes: delimiters, keys and commas are tracked by a
// small state machine, and every value taken raw is checked by the in-memory
// scanner before it is handed out.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/result.h"

namespace tarnwick::base::json {
struct Record;
class Visitor;
}  // namespace tarnwick::base::json

namespace tarnwick::jsonstream {

enum class TokenKind : uint8_t { Delim, String, Number, Bool, Null };

struct Token {
  TokenKind kind = TokenKind::Null;
  char delim = 0;    // '{', '}', '[' or ']' for Delim
  std::string text;  // the decoded text of a String (keys too), a Number's literal
  bool boolean = false;

  // A short name of the token's kind, for messages.
  std::string_view TypeName() const;
};

class Decoder {
 public:
  explicit Decoder(base::Reader& r) : r_(r) {}

  // The next token. Commas and colons are consumed, not returned; a key
  // comes back as a String. base::ErrEOF at the clean end of the input.
  base::Result<Token> Next();
  // Whether the object or array being read has another element.
  bool More();
  // The next complete value as raw JSON text, exactly as written.
  base::Result<std::string> RawValue();
  // Consumes the next complete value (after a key: the member's value),
  // checking its syntax, without copying it out.
  base::Status SkipValue();
  // Decodes the next complete value, which must be an object or null, into
  // rec by the shared record rules (base/json_decode.h), reading it in place.
  base::Status DecodeValue(const base::json::Record& rec, base::json::Visitor& v);
  // Decodes the next complete value as the value of member `field` of rec.
  base::Status DecodeMember(const base::json::Record& rec, int field, base::json::Visitor& v);

 private:
  enum class State : uint8_t {
    TopValue,     // a top-level value may start
    ArrayStart,   // after "[": a value or "]"
    ArrayValue,   // after ",": a value
    ArrayComma,   // after an element: "," or "]"
    ObjectStart,  // after "{": a key or "}"
    ObjectKey,    // after ",": a key
    ObjectColon,  // after a key: ":"
    ObjectValue,  // after ":": a value
    ObjectComma,  // after a value: "," or "}"
  };

  // Makes sure the window holds the byte at pos_ + k; false at the end of
  // the input, or on a read error (kept in readErr_).
  bool have(size_t k) { return pos_ + k < len_ || fill(k); }
  bool fill(size_t k);
  // Skips white space; the next byte, or -1 at the end of the input.
  int peek();
  bool valueAllowed() const;
  void valueEnd();
  base::Status prepareForValue();
  // Length of the value starting at pos_, read into the window.
  base::Result<size_t> valueLength();
  // The next value's bytes in the window, valid until the window moves;
  // with check set its syntax is verified. The decoder moves past it.
  base::Result<std::string_view> takeValue(bool check);
  base::Result<size_t> stringLength(size_t from);
  base::Error syntaxError(std::string_view what);
  // The syntax error for the byte at pos_, described by what was expected.
  base::Error tokenError();
  base::Error endError();

  base::Reader& r_;
  std::string buf_;  // bytes [0, len_) are input, the rest scratch
  size_t len_ = 0;
  size_t pos_ = 0;
  bool eof_ = false;
  base::Error readErr_;
  int64_t consumed_ = 0;  // bytes dropped from the front of buf_
  State state_ = State::TopValue;
  std::vector<char> stack_;
};

}  // namespace tarnwick::jsonstream
