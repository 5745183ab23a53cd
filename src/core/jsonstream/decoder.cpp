/*
 * Reads JSON tokens and whole values from a base::Reader through a window buffer that fill grows
 * and compacts, so only the unread tail and the value in hand stay in memory. Next drives a state
 * machine (state_ plus a stack_ of open brackets) over delimiters, keys and scalars. takeValue
 * measures a complete value with valueLength, optionally checks it with the in-memory scanner, and
 * then moves pos_ past it. RawValue, SkipValue and the Decode calls all go through takeValue, so
 * each can stand where Next would return a value.
 */
#include "core/jsonstream/decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/json_decode.h"

namespace tarnwick::jsonstream {

namespace {

// Each read is given at least 64 << 10 = 65536 free bytes at the tail of the window.
constexpr size_t kReadChunk = 64 << 10;

inline bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that can continue a number or a literal; the first other byte ends
// the scalar, and the in-memory scanner judges what was taken.
inline bool isScalarByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string_view Token::TypeName() const {
  switch (kind) {
    case TokenKind::Delim: return "delimiter";
    case TokenKind::String: return "string";
    case TokenKind::Number: return "number";
    case TokenKind::Bool: return "bool";
    case TokenKind::Null: return "null";
  }
  return "unknown";
}

// Reads until the byte at pos_ + k is in the window; a read returning nothing without an error
// just loops again. Example: with pos_ = 40000 and len_ = 70000, 40000 >= 35000, so the 30000
// unread bytes move to the front and consumed_ grows by 40000, keeping error offsets absolute.
bool Decoder::fill(size_t k) {
  while (pos_ + k >= len_) {
    if (eof_ || readErr_) return false;
    // Drop what has been consumed before growing the window, so it holds
    // no more than the value in hand plus one read.
    if (pos_ > 0 && pos_ >= len_ / 2) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      consumed_ += static_cast<int64_t>(pos_);
      pos_ = 0;
    }
    // The storage only grows; its tail past len_ is scratch for the next read.
    if (buf_.size() < len_ + kReadChunk) buf_.resize(std::max(len_ + kReadChunk, buf_.size() * 2));
    base::IOResult res = r_.Read(std::span<char>(buf_.data() + len_, buf_.size() - len_));
    len_ += res.n;
    if (res.err) {
      if (base::Is(res.err, base::ErrEOF)) {
        eof_ = true;
      } else {
        readErr_ = res.err;
      }
    }
  }
  return true;
}

int Decoder::peek() {
  for (;;) {
    if (!have(0)) return -1;
    char c = buf_[pos_];
    if (!isWS(c)) return static_cast<unsigned char>(c);
    ++pos_;
  }
}

// A read error comes first, so an I/O failure inside a value is not reported as the input ending
// early.
base::Error Decoder::endError() {
  if (readErr_) return readErr_;
  return base::ErrUnexpectedEOF;
}

// The offset counts from the start of the stream, since consumed_ holds the bytes dropped from the
// window; control and non-ASCII bytes are shown in hex, e.g. NUL as 0x00.
base::Error Decoder::syntaxError(std::string_view what) {
  char c = buf_[pos_];
  int64_t off = consumed_ + static_cast<int64_t>(pos_);
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return base::Error::New(fmt::format("json: invalid byte 0x{:02x} {} at offset {}", static_cast<unsigned char>(c), what, off));
  }
  return base::Error::New(fmt::format("json: invalid character '{}' {} at offset {}", c, what, off));
}

base::Error Decoder::tokenError() {
  switch (state_) {
    case State::ArrayComma: return syntaxError("after array element");
    case State::ObjectStart:
    case State::ObjectKey: return syntaxError("looking for beginning of object key string");
    case State::ObjectColon: return syntaxError("after object key");
    case State::ObjectComma: return syntaxError("after object key:value pair");
    default: return syntaxError("looking for beginning of value");
  }
}

bool Decoder::valueAllowed() const {
  switch (state_) {
    case State::TopValue:
    case State::ArrayStart:
    case State::ArrayValue:
    case State::ObjectValue:
      return true;
    default:
      return false;
  }
}

void Decoder::valueEnd() {
  switch (state_) {
    case State::ArrayStart:
    case State::ArrayValue:
      state_ = State::ArrayComma;
      break;
    case State::ObjectValue:
      state_ = State::ObjectComma;
      break;
    default:
      break;  // a top-level value: another may follow
  }
}

// Returns the length, counted from pos_, up to and including the closing quote of the string whose
// opening quote is at from. Example: for "a\"b" with from = 0, the search from 1 finds a quote at
// 3 but a backslash at 2, restarts at 4, finds the quote at 5 and returns 6.
base::Result<size_t> Decoder::stringLength(size_t from) {
  // Whole runs of the window at a time: the closing quote is the first one
  // not escaped, so only backslashes before it need a look.
  size_t i = from + 1;
  for (;;) {
    if (!have(i)) return base::Fail(endError());
    const char* w = buf_.data() + pos_;
    const size_t avail = len_ - pos_;
    const void* q = std::memchr(w + i, '"', avail - i);
    const size_t stop = q ? static_cast<size_t>(static_cast<const char*>(q) - w) : avail;
    if (const void* bs = std::memchr(w + i, '\\', stop - i)) {
      // Skipping two bytes may land past the window's end; have at the top of the loop reads on
      // until that byte is there.
      i = static_cast<size_t>(static_cast<const char*>(bs) - w) + 2;
      continue;
    }
    if (q) return stop + 1;
    i = avail;
  }
}

// Measures the value at pos_ without judging it. Objects and arrays end where the count of opening
// minus closing brackets of either kind falls back to zero, with strings skipped so brackets
// inside them do not count. Example: for [1,{"a":"]"}] the "]" in the string is skipped and depth
// reaches zero at the last byte, giving 13.
base::Result<size_t> Decoder::valueLength() {
  char c = buf_[pos_];
  if (c == '"') return stringLength(0);
  if (c == '{' || c == '[') {
    size_t depth = 0;
    size_t i = 0;
    for (;;) {
      if (!have(i)) return base::Fail(endError());
      // The window may move when a string is read past its end, so it is
      // looked up again after each one.
      const char* w = buf_.data() + pos_;
      const size_t avail = len_ - pos_;
      for (; i < avail; ++i) {
        const char b = w[i];
        if (b == '"') break;
        if (b == '{' || b == '[') {
          ++depth;
        } else if ((b == '}' || b == ']') && --depth == 0) {
          return i + 1;
        }
      }
      if (i < avail) {
        auto n = stringLength(i);
        if (!n) return n;
        i = *n;
      }
    }
  }
  // A scalar ends at the first byte that cannot continue one or at the end of input, so a number
  // as the stream's last bytes is still taken whole.
  size_t i = 0;
  while (have(i) && isScalarByte(buf_[pos_ + i])) ++i;
  if (readErr_) return base::Fail(readErr_);
  if (i == 0) return base::Fail(syntaxError("looking for beginning of value"));
  return i;
}

// Lets the value calls follow a key or an element directly: RawValue right after a key, in state
// ObjectColon, consumes the ":" that Next would have eaten and moves to ObjectValue.
base::Status Decoder::prepareForValue() {
  if (state_ == State::ArrayComma || state_ == State::ObjectColon) {
    const char want = state_ == State::ArrayComma ? ',' : ':';
    int c = peek();
    if (c < 0) return base::Fail(endError());
    if (c != want) {
      return base::Fail(syntaxError(want == ',' ? "after array element" : "after object key"));
    }
    ++pos_;
    state_ = want == ',' ? State::ArrayValue : State::ObjectValue;
  }
  return base::Ok();
}

base::Result<std::string_view> Decoder::takeValue(bool check) {
  if (auto st = prepareForValue(); !st) return base::Fail(st.error());
  int c = peek();
  // With nothing left at the top level the end is clean (base::ErrEOF); anywhere else it is
  // unexpected.
  if (c < 0) return base::Fail(readErr_ ? readErr_ : (state_ == State::TopValue ? base::ErrEOF : base::ErrUnexpectedEOF));
  if (!valueAllowed()) return base::Fail(tokenError());
  auto n = valueLength();
  if (!n) return base::Fail(n.error());
  std::string_view raw(buf_.data() + pos_, *n);
  if (check) {
    // The bracket count above finds where a value ends; the scanner checks it.
    base::json::Scanner sc(raw);
    if (auto st = sc.SkipValue(); !st) return base::Fail(st.error());
    if (auto end = sc.Next(); !end) return base::Fail(end.error());
  }
  // pos_ moves only once the value has passed, so a failed check leaves the decoder at the value's
  // start.
  pos_ += *n;
  valueEnd();
  return raw;
}

base::Result<std::string> Decoder::RawValue() {
  auto raw = takeValue(true);
  if (!raw) return base::Fail(raw.error());
  // Copied because the view points into the window, which later reads can move.
  return std::string(*raw);
}

base::Status Decoder::SkipValue() {
  auto raw = takeValue(true);
  if (!raw) return base::Fail(raw.error());
  return base::Ok();
}

base::Status Decoder::DecodeValue(const base::json::Record& rec, base::json::Visitor& v) {
  // The record decoder checks the whole value itself.
  auto raw = takeValue(false);
  if (!raw) return base::Fail(raw.error());
  return base::json::Decode(*raw, rec, v);
}

base::Status Decoder::DecodeMember(const base::json::Record& rec, int field, base::json::Visitor& v) {
  auto raw = takeValue(false);
  if (!raw) return base::Fail(raw.error());
  return base::json::DecodeMember(*raw, rec, field, v);
}

// Commas and colons loop back rather than return, so each call yields one delimiter, key or
// scalar; "[" and "{" only open a level and their contents come token by token.
base::Result<Token> Decoder::Next() {
  for (;;) {
    int c = peek();
    if (c < 0) {
      if (readErr_) return base::Fail(readErr_);
      return base::Fail(state_ == State::TopValue && stack_.empty() ? base::ErrEOF : base::ErrUnexpectedEOF);
    }
    switch (c) {
      case '[':
      case '{':
        if (!valueAllowed()) return base::Fail(tokenError());
        ++pos_;
        stack_.push_back(static_cast<char>(c));
        state_ = c == '[' ? State::ArrayStart : State::ObjectStart;
        return Token{TokenKind::Delim, static_cast<char>(c), {}, false};
      case ']':
      case '}': {
        const bool array = c == ']';
        // A closer is taken only right after its opener or after an element, so "[1,]" fails; the
        // state also guarantees the innermost open bracket is of the same kind.
        if (array ? (state_ != State::ArrayStart && state_ != State::ArrayComma)
                  : (state_ != State::ObjectStart && state_ != State::ObjectComma)) {
          return base::Fail(tokenError());
        }
        ++pos_;
        stack_.pop_back();
        // The closed container is a finished element of its parent, so the parent's value state is
        // restored and valueEnd moves it on to its comma state.
        if (stack_.empty()) {
          state_ = State::TopValue;
        } else {
          state_ = stack_.back() == '[' ? State::ArrayValue : State::ObjectValue;
          valueEnd();
        }
        return Token{TokenKind::Delim, static_cast<char>(c), {}, false};
      }
      case ':':
        if (state_ != State::ObjectColon) return base::Fail(tokenError());
        ++pos_;
        state_ = State::ObjectValue;
        continue;
      case ',':
        if (state_ == State::ArrayComma) {
          state_ = State::ArrayValue;
        } else if (state_ == State::ObjectComma) {
          state_ = State::ObjectKey;
        } else {
          return base::Fail(tokenError());
        }
        ++pos_;
        continue;
      default:
        break;
    }
    if (state_ == State::ObjectStart || state_ == State::ObjectKey) {
      if (c != '"') return base::Fail(tokenError());
      state_ = State::ObjectValue;  // so the key is taken like a value ...
      auto raw = RawValue();
      if (!raw) return base::Fail(raw.error());
      state_ = State::ObjectColon;  // ... and a colon must follow it
      // RawValue has already checked the key, so the scanner's result is not tested; Text gives
      // the key with its escapes decoded.
      base::json::Scanner sc(*raw);
      (void)sc.Next();
      return Token{TokenKind::String, 0, std::string(sc.Text()), false};
    }
    if (!valueAllowed()) return base::Fail(tokenError());
    auto raw = RawValue();
    if (!raw) return base::Fail(raw.error());
    base::json::Scanner sc(*raw);
    auto tok = sc.Next();
    if (!tok) return base::Fail(tok.error());
    // The scanner's first token picks the kind; a Number keeps its literal as written, and any
    // other token is reported as null.
    switch (*tok) {
      case base::json::Token::String: return Token{TokenKind::String, 0, std::string(sc.Text()), false};
      case base::json::Token::Number: return Token{TokenKind::Number, 0, std::move(*raw), false};
      case base::json::Token::True: return Token{TokenKind::Bool, 0, {}, true};
      case base::json::Token::False: return Token{TokenKind::Bool, 0, {}, false};
      default: return Token{TokenKind::Null, 0, {}, false};
    }
  }
}

// Also true on a comma or an invalid byte; the following Next or value call consumes the comma or
// reports the error.
bool Decoder::More() {
  int c = peek();
  return c >= 0 && c != ']' && c != '}';
}

}  // namespace tarnwick::jsonstream
