/*
 * Tokenizes a JSON document and feeds a schema-driven visitor. Scanner::Next is a state machine:
 * expect_ says what may come next, and stack_ holds the open '{' and '[' brackets. Each call skips
 * white space, consumes separators and returns one token. Its text is held in text_, which views
 * the document itself, or scratch_ when a string had escapes or bad UTF-8. Decoder pulls those
 * tokens, keeps its own stack of object, array and map frames, matches keys to a Record's fields,
 * and calls the Visitor. A value of the wrong kind is recorded (only the first is kept) and
 * skipped, and decoding goes on to the end. Syntax errors stop it at once.
 */
#include "base/json_decode.h"

#include <array>
#include <charconv>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"

namespace tarnwick::base::json {

namespace {

// Bytes that end the fast run of a string: the quote, the escape, control
// bytes and the start of every multi-byte sequence.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  // Every byte from 0x80 up stops the run, so the caller decodes and checks each multi-byte
  // sequence itself.
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// The first byte at or after i that ends the fast run of a string. Long
// texts (digests, URLs, descriptions) make up most of a large document, so
// sixteen bytes are tested at a time where the processor allows it.
inline size_t skipPlain(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i escape = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Needs i <= n on entry, or the unsigned difference wraps. The scalar loop below finishes the
  // last fewer than 16 bytes.
  while (n - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A signed compare finds control bytes and, as negative values, every
    // byte of 0x80 and above in one test.
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, escape)),
                                _mm_cmplt_epi8(v, space));
    // Bit k of the mask is set when byte k is a stop byte, so the lowest set bit gives the first
    // one. For example, mask 0b1000 means bytes i..i+2 are plain and i+3 stops the run.
    if (int mask = _mm_movemask_epi8(stop)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n && !kStringStop[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

inline bool isWS(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first byte at or after i that is not white space. Pretty-printed
// documents put a run of indentation before nearly every token.
inline size_t skipWS(const char* p, size_t i, size_t n) {
  // Compact documents rarely have white space before a token, so one byte test avoids the vector
  // loop.
  if (i >= n || !isWS(p[i])) return i;
#if defined(__SSE2__)
  while (n - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i ws = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                              _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
    // The movemask marks white space; inverting it and keeping 16 bits marks everything else. For
    // example, "  x" gives white-space bits 0b011, so the lowest other bit is 2 and the result is
    // i+2.
    unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(ws)) & 0xFFFFu;
    if (other) return i + static_cast<size_t>(__builtin_ctz(other));
    i += 16;
  }
#endif
  while (i < n && isWS(p[i])) ++i;
  return i;
}
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads only the first four bytes and returns 0..0xFFFF, or -1 when fewer than four remain or one
// is not a hex digit. For example, "00e9" gives 0xE9.
int hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s[i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= c - '0';
    else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
    else return -1;
  }
  return v;
}

// Control bytes and bytes from 0x7f up are printed in hex, so a newline appears as "byte 0x0a"
// rather than a raw line break in the message.
std::string describe(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return fmt::format("byte 0x{:02x}", static_cast<unsigned char>(c));
  }
  return fmt::format("character '{}'", c);
}

}  // namespace

// Names the byte at pos_, so callers move pos_ onto the offending byte before calling. At the end
// of the document the message is the plain end-of-input one.
Error Scanner::syntaxError(std::string_view what) const {
  if (pos_ >= doc_.size()) return Error::New("json: unexpected end of input");
  return Error::New(fmt::format("json: invalid {} {} at offset {}", describe(doc_[pos_]), what, pos_));
}

// Loops only after a comma, which yields no token of its own. start_ marks the token's first byte
// after white space.
Result<Token> Scanner::Next() {
  for (;;) {
    pos_ = skipWS(doc_.data(), pos_, doc_.size());
    start_ = pos_;
    // After the top-level value only white space may follow, so "{} x" fails here.
    if (expect_ == Expect::Done) {
      if (pos_ == doc_.size()) return Token::End;
      return Fail(syntaxError("after top-level value"));
    }
    if (pos_ >= doc_.size()) return Fail(Error::New("json: unexpected end of input"));
    char c = doc_[pos_];
    switch (expect_) {
      case Expect::AfterValue: {
        // AfterValue is set only while a container is open, so stack_ is never empty here.
        char top = stack_.back();
        if (c == ',') {
          ++pos_;
          // After a comma the next state is Key or Value, not FirstKey or FirstValue. Trailing
          // commas therefore fail: in "[1,]" the ']' reaches scanValue and is rejected.
          expect_ = top == '{' ? Expect::Key : Expect::Value;
          continue;
        }
        if ((top == '{' && c == '}') || (top == '[' && c == ']')) {
          ++pos_;
          stack_.pop_back();
          expect_ = stack_.empty() ? Expect::Done : Expect::AfterValue;
          return top == '{' ? Token::EndObject : Token::EndArray;
        }
        return Fail(syntaxError(top == '{' ? "after object member" : "after array element"));
      }
      // Only the first key position accepts '}', so "{}" is an empty object while {"a":1,} is an
      // error.
      case Expect::FirstKey:
        if (c == '}') {
          ++pos_;
          stack_.pop_back();
          expect_ = stack_.empty() ? Expect::Done : Expect::AfterValue;
          return Token::EndObject;
        }
        [[fallthrough]];
      case Expect::Key: {
        if (c != '"') return Fail(syntaxError("looking for beginning of object key string"));
        // The colon is consumed along with the key, so the Key token's text is the key and the
        // next call scans its value.
        if (auto st = scanString(); !st) return Fail(st.error());
        pos_ = skipWS(doc_.data(), pos_, doc_.size());
        if (pos_ >= doc_.size() || doc_[pos_] != ':') return Fail(syntaxError("after object key"));
        ++pos_;
        expect_ = Expect::Value;
        return Token::Key;
      }
      case Expect::FirstValue:
        if (c == ']') {
          ++pos_;
          stack_.pop_back();
          expect_ = stack_.empty() ? Expect::Done : Expect::AfterValue;
          return Token::EndArray;
        }
        [[fallthrough]];
      case Expect::Value:
        return scanValue(c);
      case Expect::Done:
        break;
    }
  }
}

Result<Token> Scanner::scanValue(char c) {
  auto after = [&] { expect_ = stack_.empty() ? Expect::Done : Expect::AfterValue; };
  switch (c) {
    case '{':
    case '[':
      // Checked before pushing. With max_depth_ 2, "[[[" fails at the third bracket.
      if (static_cast<int>(stack_.size()) >= max_depth_) {
        return Fail(Error::New(fmt::format("json: nesting deeper than {} levels at offset {}", max_depth_, pos_)));
      }
      ++pos_;
      stack_.push_back(c);
      expect_ = c == '{' ? Expect::FirstKey : Expect::FirstValue;
      return c == '{' ? Token::BeginObject : Token::BeginArray;
    case '"':
      if (auto st = scanString(); !st) return Fail(st.error());
      after();
      return Token::String;
    case 't':
      if (auto st = scanLiteral("true"); !st) return Fail(st.error());
      after();
      return Token::True;
    case 'f':
      if (auto st = scanLiteral("false"); !st) return Fail(st.error());
      after();
      return Token::False;
    case 'n':
      if (auto st = scanLiteral("null"); !st) return Fail(st.error());
      after();
      return Token::Null;
    default:
      if (c == '-' || isDigit(c)) {
        if (auto st = scanNumber(); !st) return Fail(st.error());
        after();
        return Token::Number;
      }
      return Fail(syntaxError("looking for beginning of value"));
  }
}

// Does not look at the byte after the word. "truex" yields True, and the 'x' then fails in Next as
// a byte after a value.
Status Scanner::scanLiteral(std::string_view word) {
  for (char w : word) {
    if (pos_ >= doc_.size() || doc_[pos_] != w) return Fail(syntaxError("in literal"));
    ++pos_;
  }
  text_ = word;
  return Ok();
}

// Entered only on '-' or a digit (see scanValue). The grammar is an optional minus, then a single
// 0 or a run of digits, then an optional fraction and exponent. "01" scans as 0, and the '1' then
// fails as a byte after a value; "-" alone fails in digits().
Status Scanner::scanNumber() {
  size_t begin = pos_;
  auto digits = [&] {
    size_t from = pos_;
    while (pos_ < doc_.size() && isDigit(doc_[pos_])) ++pos_;
    return pos_ > from;
  };
  if (doc_[pos_] == '-') ++pos_;
  if (pos_ < doc_.size() && doc_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    return Fail(syntaxError("in numeric literal"));
  }
  if (pos_ < doc_.size() && doc_[pos_] == '.') {
    ++pos_;
    if (!digits()) return Fail(syntaxError("after decimal point in numeric literal"));
  }
  if (pos_ < doc_.size() && (doc_[pos_] == 'e' || doc_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < doc_.size() && (doc_[pos_] == '+' || doc_[pos_] == '-')) ++pos_;
    if (!digits()) return Fail(syntaxError("in exponent of numeric literal"));
  }
  // A view into the document; the number is not converted here.
  text_ = doc_.substr(begin, pos_ - begin);
  return Ok();
}

// Two passes. The fast one scans plain bytes and valid UTF-8 and, on reaching the quote, leaves
// text_ as a view of the document. At the first escape, control byte or invalid UTF-8 it copies
// the prefix into scratch_ and finishes byte by byte.
Status Scanner::scanString() {
  const size_t begin = ++pos_;  // past the opening quote
  const char* p = doc_.data();
  const size_t n = doc_.size();
  // Fast path: no escapes and valid UTF-8 give a view into the document.
  size_t i = begin;
  for (;;) {
    i = skipPlain(p, i, n);
    // An unterminated string puts pos_ at the end, so the error reads as an unexpected end of
    // input.
    if (i >= n) {
      pos_ = n;
      return Fail(syntaxError("in string"));
    }
    unsigned char b = static_cast<unsigned char>(p[i]);
    if (b == '"') {
      text_ = doc_.substr(begin, i - begin);
      pos_ = i + 1;
      return Ok();
    }
    if (b >= 0x80) {
      DecodedRune d = DecodeRune(doc_.substr(i));
      // RuneError with size at most 1 marks an invalid byte. A correctly encoded U+FFFD has size 3
      // and stays on the fast path.
      if (d.rune == RuneError && d.size <= 1) break;
      i += static_cast<size_t>(d.size);
      continue;
    }
    break;  // an escape or a control byte
  }
  scratch_.assign(p + begin, i - begin);
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(p[i]);
    if (b == '"') {
      text_ = scratch_;
      pos_ = i + 1;
      return Ok();
    }
    // Raw control bytes are not allowed inside strings. pos_ is set so a tab reads "invalid byte
    // 0x09 in string literal".
    if (b < 0x20) {
      pos_ = i;
      return Fail(syntaxError("in string literal"));
    }
    if (b >= 0x80) {
      DecodedRune d = DecodeRune(doc_.substr(i));
      if (d.rune == RuneError && d.size <= 1) {
        // Each invalid byte becomes one U+FFFD, and scanning resumes at the next byte.
        AppendRune(scratch_, RuneError);
        ++i;
      } else {
        scratch_.append(p + i, static_cast<size_t>(d.size));
        i += static_cast<size_t>(d.size);
      }
      continue;
    }
    if (b != '\\') {
      scratch_.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // A backslash as the last byte falls through to the end-of-input error.
    if (i + 1 >= n) break;
    char e = p[i + 1];
    i += 2;
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        int r = hex4(doc_.substr(i));
        if (r < 0) {
          pos_ = i;
          // pos_ is at the first hex digit, so the message names the byte that is not hex.
          return Fail(syntaxError("in \\u hexadecimal character escape"));
        }
        i += 4;
        char32_t rune = static_cast<char32_t>(r);
        if (rune >= 0xD800 && rune < 0xE000) {
          // A high surrogate joins the low one that follows; any other
          // surrogate is not a character and becomes U+FFFD.
          int lo = -1;
          if (rune < 0xDC00 && i + 1 < n && p[i] == '\\' && p[i + 1] == 'u') lo = hex4(doc_.substr(i + 2));
          if (lo >= 0xDC00 && lo < 0xE000) {
            rune = 0x10000 + ((rune - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
            i += 6;
          } else {
            rune = RuneError;
          }
        }
        AppendRune(scratch_, rune);
        break;
      }
      default:
        // pos_ is at the escape letter, so "\x" reads "invalid character 'x' in string escape
        // code".
        pos_ = i - 1;
        return Fail(syntaxError("in string escape code"));
    }
  }
  pos_ = n;
  return Fail(syntaxError("in string"));
}

// True only for exactly one value followed by nothing but white space.
bool Valid(std::string_view doc) {
  Scanner sc(doc);
  if (!sc.SkipValue()) return false;
  auto end = sc.Next();
  return end && *end == Token::End;
}

// Consumes one whole value, including anything nested, by taking tokens until the depth falls back
// to where it began. A scalar leaves the depth unchanged, so the loop does not run.
Status Scanner::SkipValue() {
  const int base = Depth();
  auto t = Next();
  if (!t) return Fail(t.error());
  if (*t == Token::EndObject || *t == Token::EndArray || *t == Token::Key || *t == Token::End) {
    return Fail(Error::New(fmt::format("json: expected a value at offset {}", start_)));
  }
  while (Depth() > base) {
    if (auto t2 = Next(); !t2) return Fail(t2.error());
  }
  return Ok();
}

// ---- Records ----

namespace {

// Folds one rune of a member name to the lower-case ASCII letter that its
// case-fold orbit holds, or 0 when the orbit holds none: only the long s
// and the Kelvin sign reach ASCII beyond ASCII's own letters.
char foldToASCII(std::string_view key, size_t& i) {
  unsigned char b = static_cast<unsigned char>(key[i]);
  if (b < 0x80) {
    ++i;
    return (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
  }
  DecodedRune d = DecodeRune(key.substr(i));
  // Moves at least one byte even if the decode reports size 0, so the caller's loop always
  // advances.
  i += static_cast<size_t>(d.size ? d.size : 1);
  if (d.rune == 0x017F) return 's';
  if (d.rune == 0x212A) return 'k';
  return 0;
}

// Takes one rune of key for each byte of name, and the key must then be used up. "nAME" matches
// "Name", and a key spelled with the long s matches "state". Because a folded key rune is always
// ASCII or 0, a name byte of 0x80 or above never matches here.
bool equalFoldName(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char c : name) {
    if (i >= key.size()) return false;
    char k = foldToASCII(key, i);
    char lc = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (k == 0 || k != lc) return false;
  }
  return i == key.size();
}

std::string_view tokenKind(Token t) {
  switch (t) {
    case Token::String: return "string";
    case Token::Number: return "number";
    case Token::True:
    case Token::False: return "boolean";
    case Token::BeginObject: return "object";
    case Token::BeginArray: return "array";
    case Token::Null: return "null";
    default: return "token";
  }
}

std::string_view typeName(Type t) {
  switch (t) {
    case Type::String: return "string";
    case Type::Int: return "integer";
    case Type::Bool: return "boolean";
    case Type::Object: return "object";
    case Type::Array: return "array";
    case Type::Map: return "map";
    case Type::Raw: return "any";
  }
  return "?";
}

enum class FrameKind : uint8_t { Object, Array, Map };

struct Frame {
  const Record* rec;  // object: its record; array or map: the record holding it
  int field;          // array or map: its field
  FrameKind kind;
};

class Decoder {
 public:
  Decoder(std::string_view doc, Visitor& v, int max_depth) : doc_(doc), s_(doc, max_depth), v_(v) {}

  // The root must be an object or null; null makes no visitor calls. Anything else is recorded as
  // a mismatch and skipped. After the value the scanner is in Done, so the Next below either
  // returns End or fails on trailing bytes. A syntax error is therefore reported in preference to
  // a recorded mismatch.
  Status Run(const Record& root) {
    auto t = s_.Next();
    if (!t) return Fail(t.error());
    if (*t == Token::BeginObject) {
      frames_.push_back({&root, -1, FrameKind::Object});
      v_.BeginObject(root, -1, root);
      if (auto st = loop(); !st) return st;
    } else if (*t != Token::Null) {
      mismatch(Error::New(fmt::format("json: cannot decode {} into a value of type object", tokenKind(*t))));
      if (auto st = skipRest(*t); !st) return st;
    }
    auto end = s_.Next();
    if (!end) return Fail(end.error());
    if (mismatch_) return Fail(mismatch_);
    return Ok();
  }

  // The document is one value for the given field. value() opens a frame when that value is a
  // container, and loop() drains it.
  Status RunMember(const Record& rec, int field) {
    auto t = s_.Next();
    if (!t) return Fail(t.error());
    if (*t == Token::End) return Fail(Error::New(fmt::format("json: expected a value at offset {}", s_.TokenStart())));
    if (auto st = value(rec, field, *t, false); !st) return st;
    if (auto st = loop(); !st) return st;
    auto end = s_.Next();
    if (!end) return Fail(end.error());
    if (mismatch_) return Fail(mismatch_);
    return Ok();
  }

 private:
  // Keeps the first mismatch, so the error names the earliest bad value while decoding continues.
  void mismatch(Error e) {
    if (!mismatch_) mismatch_ = std::move(e);
  }

  // After a container's opening token: consume it to its close.
  Status skipRest(Token t) {
    if (t != Token::BeginObject && t != Token::BeginArray) return Ok();
    const int base = s_.Depth() - 1;
    while (s_.Depth() > base) {
      if (auto n = s_.Next(); !n) return Fail(n.error());
    }
    return Ok();
  }

  Status loop() {
    while (!frames_.empty()) {
      auto t = s_.Next();
      if (!t) return Fail(t.error());
      Frame top = frames_.back();
      if (top.kind == FrameKind::Map) {
        if (*t == Token::EndObject) {
          frames_.pop_back();
          v_.EndMap(*top.rec, top.field);
          continue;
        }
        // Must come before the Next below, because scanning the value replaces the text that holds
        // the key.
        v_.MapKey(*top.rec, top.field, s_.Text());
        auto vt = s_.Next();
        if (!vt) return Fail(vt.error());
        if (auto st = value(*top.rec, top.field, *vt, true); !st) return st;
      } else if (top.kind == FrameKind::Object) {
        if (*t == Token::EndObject) {
          frames_.pop_back();
          v_.EndObject(*top.rec);
          continue;
        }
        // A Key: the scanner allows nothing else here.
        int f = MatchField(top.rec->fields, s_.Text());
        if (f < 0) {
          if (auto st = s_.SkipValue(); !st) return st;
          continue;
        }
        auto vt = s_.Next();
        if (!vt) return Fail(vt.error());
        if (auto st = value(*top.rec, f, *vt, false); !st) return st;
      } else {
        if (*t == Token::EndArray) {
          frames_.pop_back();
          v_.EndArray(*top.rec, top.field);
          continue;
        }
        // Here the token already read is the element's first token.
        if (auto st = value(*top.rec, top.field, *t, true); !st) return st;
      }
    }
    return Ok();
  }

  // One value for field f of rec: the member's value, or with `element` set
  // one element of that list field.
  Status value(const Record& rec, int f, Token t, bool element) {
    const Field& fd = rec.fields[static_cast<size_t>(f)];
    Type type = fd.type;
    const Record* obj = fd.record;
    // A list of records decodes each element as an object; other lists use elem.
    if (element) type = fd.record ? Type::Object : fd.elem;
    if (type == Type::Raw) {
      size_t from = s_.TokenStart();
      if (auto st = skipRest(t); !st) return st;
      // Passes the exact source bytes, from the token's start to the end of the value. For
      // example, a member written as [1, 2] arrives as "[1, 2]".
      v_.Raw(rec, f, doc_.substr(from, s_.Offset() - from));
      return Ok();
    }
    if (t == Token::Null) {
      if (!element) {
        v_.Null(rec, f);
        return Ok();
      }
      // A null element becomes the zero value of its type, so an array keeps its length. For array
      // and map elements nothing is reported.
      switch (type) {
        case Type::String: v_.String(rec, f, {}); break;
        case Type::Int: v_.Int(rec, f, 0); break;
        case Type::Bool: v_.Bool(rec, f, false); break;
        case Type::Object:
          v_.BeginObject(rec, f, *obj);
          v_.EndObject(*obj);
          break;
        case Type::Array:
        case Type::Map:
        case Type::Raw: break;
      }
      return Ok();
    }
    switch (type) {
      case Type::String:
        if (t == Token::String) return v_.String(rec, f, s_.Text()), Ok();
        break;
      case Type::Bool:
        if (t == Token::True || t == Token::False) return v_.Bool(rec, f, t == Token::True), Ok();
        break;
      case Type::Int:
        if (t == Token::Number) {
          std::string_view lit = s_.Text();
          int64_t n = 0;
          // Accepts only a whole integer literal within int64. "1.5" and "1e3" stop early and
          // "9223372036854775808" overflows; each becomes a mismatch.
          auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
          if (ec == std::errc() && end == lit.data() + lit.size()) return v_.Int(rec, f, n), Ok();
          mismatch(Error::New(fmt::format("json: cannot decode number {} into {} of type integer", lit, where(fd, element))));
          // The number is already consumed, so there is nothing to skip.
          return Ok();
        }
        break;
      case Type::Object:
        // The pushed frame makes loop() match the following keys against obj's fields.
        if (t == Token::BeginObject) {
          frames_.push_back({obj, -1, FrameKind::Object});
          v_.BeginObject(rec, f, *obj);
          return Ok();
        }
        break;
      case Type::Array:
        if (t == Token::BeginArray) {
          frames_.push_back({&rec, f, FrameKind::Array});
          v_.BeginArray(rec, f);
          return Ok();
        }
        break;
      case Type::Map:
        if (t == Token::BeginObject) {
          frames_.push_back({&rec, f, FrameKind::Map});
          v_.BeginMap(rec, f);
          return Ok();
        }
        break;
      case Type::Raw: break;
    }
    mismatch(Error::New(fmt::format("json: cannot decode {} into {} of type {}", tokenKind(t), where(fd, element),
                                    typeName(type))));
    // Skipping a mismatched container keeps the rest of the document decodable.
    return skipRest(t);
  }

  static std::string where(const Field& fd, bool element) {
    if (!element) return fmt::format("field \"{}\"", fd.name);
    if (fd.type == Type::Map) return fmt::format("a value of \"{}\"", fd.name);
    return fmt::format("an element of \"{}\"", fd.name);
  }

  std::string_view doc_;
  Scanner s_;
  Visitor& v_;
  std::vector<Frame> frames_;
  Error mismatch_;
};

}  // namespace

// Exact matches win first. With fields "id" and "ID", the key "ID" picks the second, even though
// "id" folds to it.
int MatchField(std::span<const Field> fields, std::string_view key) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    if (equalFoldName(key, fields[i].name)) return static_cast<int>(i);
  }
  return -1;
}

Status Decode(std::string_view doc, const Record& root, Visitor& v, int max_depth) {
  return Decoder(doc, v, max_depth).Run(root);
}

Status DecodeMember(std::string_view doc, const Record& rec, int field, Visitor& v, int max_depth) {
  return Decoder(doc, v, max_depth).RunMember(rec, field);
}

}  // namespace tarnwick::base::json
