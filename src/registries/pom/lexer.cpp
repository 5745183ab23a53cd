/*
 * Tokenizes XML in one forward pass over an input view it does not own. Next looks at the byte at
 * pos_ and dispatches to text, start tags, end tags, processing instructions or "<!" constructs.
 * stack_ holds the open elements, so end tags can be matched or offered again further out. Text
 * and attribute values go through decode, which checks UTF-8 and XML character ranges. decode
 * yields either a view of the input or a view of buf_, so a Text view lasts only until the next
 * decode. A failure records the error, jumps to the end of input and clears the pending state, so
 * every later Next returns false.
 */
#include "registries/pom/lexer.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"

namespace tarnwick::pom {

// This is a distinct error value; Skip tells it apart from syntax errors with SameAs.
const base::Error ErrEOF = base::Error::New("EOF");

namespace {

// Byte classes of text: plain bytes are taken as they are; the others need
// a look (markup, references, line ends, multi-byte sequences, controls).
enum : uint8_t { kPlain = 0, kMarkup = 1, kHigh = 2, kControl = 3 };

// Bytes below 0x20 fail, except tab and LF. CR is routed to the line-end handling. "&" is routed
// to reference decoding, and ">" to the "]]>" check. Every byte from 0x80 is decoded as UTF-8. "<"
// needs no class, because text ends at it and attribute values are checked for it beforehand.
constexpr std::array<uint8_t, 256> textClasses() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  t['\t'] = kPlain;
  t['\n'] = kPlain;
  t['\r'] = kMarkup;
  t['&'] = kMarkup;
  t['>'] = kMarkup;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = textClasses();

// Only ASCII name bytes are listed here. Callers handle bytes from 0x80 themselves.
bool isNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '.' || c == '-';
}

bool inCharacterRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// One UTF-8 sequence at s[i]: its rune and length, or length 0 when invalid.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  // cont checks the remaining length before it reads a continuation byte. A sequence cut off at
  // the end of s therefore gets length 0.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 would only encode overlong forms of ASCII, so the two-byte range
  // starts at 0xC2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {char32_t(c & 0x1F) << 6 | (b(1) & 0x3F), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = char32_t(c & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // This rejects overlong three-byte forms (below U+0800) and UTF-16 surrogate code points.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
    return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = char32_t(c & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    // This rejects overlong four-byte forms, and values above U+10FFFF that lead byte 0xF4 can
    // still produce.
    if (r < 0x10000 || r > 0x10FFFF) return {0, 0};
    return {r, 4};
  }
  return {0, 0};
}

// A reference at raw[i] ("&..."): the character it stands for and the
// length it spans, or no length when it is not one the reader knows (left
// as written).
size_t reference(std::string_view raw, size_t i, char32_t& rune) {
  size_t j = i + 1;
  const size_t n = raw.size();
  if (j < n && raw[j] == '#') {
    ++j;
    int base = 10;
    if (j < n && raw[j] == 'x') {
      base = 16;
      ++j;
    }
    const size_t start = j;
    uint32_t v = 0;
    bool overflow = false;
    for (; j < n; ++j) {
      const char c = raw[j];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        break;
      }
      v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
      // Once the value passes U+10FFFF it is pinned at 0x110000. Further digits then cannot wrap
      // the 32-bit value, and the flag rejects the reference.
      if (v > 0x10FFFF) overflow = true, v = 0x110000;
    }
    // With no closing ";", no digits or a value that is too large, this is not a reference, and
    // decode keeps the "&" as written.
    if (j >= n || raw[j] != ';' || j == start || overflow) return 0;
    // A surrogate code point in a character reference becomes U+FFFD rather than a failure.
    rune = (v >= 0xD800 && v <= 0xDFFF) ? 0xFFFD : v;
    return j + 1 - i;
  }
  size_t k = j;
  while (k < n && (isNameByte(static_cast<unsigned char>(raw[k])) || static_cast<unsigned char>(raw[k]) >= 0x80)) ++k;
  if (k == j || k >= n || raw[k] != ';') return 0;
  const std::string_view name = raw.substr(j, k - j);
  if (name == "lt") {
    rune = '<';
  } else if (name == "gt") {
    rune = '>';
  } else if (name == "amp") {
    rune = '&';
  } else if (name == "apos") {
    rune = '\'';
  } else if (name == "quot") {
    rune = '"';
  } else {
    return 0;
  }
  return k + 1 - i;
}

// The value of a pseudo-attribute of the XML declaration, or empty.
std::string_view declParam(std::string_view content, std::string_view param) {
  // The first occurrence of param anywhere in the content is used. For example, version="1.0"
  // yields "1.0".
  size_t at = content.find(param);
  if (at == std::string_view::npos) return {};
  size_t i = at + param.size();
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\r' || content[i] == '\n')) ++i;
  if (i >= content.size() || content[i] != '=') return {};
  ++i;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\r' || content[i] == '\n')) ++i;
  if (i >= content.size() || (content[i] != '"' && content[i] != '\'')) return {};
  const char q = content[i++];
  size_t end = content.find(q, i);
  if (end == std::string_view::npos) return {};
  return content.substr(i, end - i);
}

}  // namespace

bool Lexer::fail(std::string_view what) {
  const size_t upto = std::min(pos_, in_.size());
  const long line = 1 + std::count(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(upto), '\n');
  err_ = base::Error::New(fmt::format("XML syntax error on line {}: {}", line, what));
  // Moving to the end and clearing stack_ and the pending flags leaves nothing for a later call to
  // resume.
  pos_ = in_.size();
  stack_.clear();
  reoffer_ = selfClose_ = false;
  return false;
}

void Lexer::space() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') break;
    ++pos_;
  }
}

bool Lexer::readName(std::string_view& name) {
  const size_t start = pos_;
  bool high = false;
  while (pos_ < in_.size()) {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (c >= 0x80) {
      high = true;
    } else if (!isNameByte(c)) {
      break;
    }
    ++pos_;
  }
  // An empty name returns false without setting err_. Callers check err_ to choose between passing
  // the failure on and reporting their own message.
  if (pos_ == start) return false;
  name = in_.substr(start, pos_ - start);
  const auto first = static_cast<unsigned char>(name[0]);
  const bool startOK = first >= 0x80 || (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                       first == '_' || first == ':';
  // A name must start with a letter, "_", ":" or a byte from 0x80. A leading digit, "." or "-"
  // fails. Names are checked for UTF-8 only when they hold high bytes.
  if (!startOK || (high && !base::ValidUTF8(name))) {
    return fail(fmt::format("invalid XML name: {}", base::ToValidUTF8(name, "\uFFFD")));
  }
  return true;
}

// Checks raw and decodes its references and line ends; out is raw itself
// when nothing changes, else the lexer's buffer.
bool Lexer::decode(std::string_view raw, bool cdata, std::string_view& out) {
  size_t i = 0, copied = 0;
  bool owned = false;
  // own starts buf_ on the first change in a call. It clears any text a previous Text view pointed
  // into, then copies the unchanged stretch since copied.
  const auto own = [&](size_t upto) {
    if (!owned) {
      buf_.clear();
      owned = true;
    }
    buf_.append(raw.data() + copied, upto - copied);
  };
  const size_t n = raw.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(raw[i]);
    switch (kClass[c]) {
      case kPlain:
        ++i;
        continue;
      case kHigh: {
        auto [r, len] = decodeRune(raw, i);
        if (len == 0) return fail("invalid UTF-8");
        if (!inCharacterRange(r)) return fail(fmt::format("illegal character code U+{:04X}", uint32_t(r)));
        i += len;
        continue;
      }
      case kControl:
        return fail(fmt::format("illegal character code U+{:04X}", unsigned(c)));
      default:
        break;
    }
    // A lone "\r" and a "\r\n" both become a single "\n". For example, "a\r\nb" yields "a\nb".
    if (c == '\r') {
      own(i);
      buf_ += '\n';
      ++i;
      if (i < n && raw[i] == '\n') ++i;
      copied = i;
    } else if (c == '>') {
      // A "]]>" in text or in an attribute value fails. In CDATA the terminator was already found
      // before decode, so it never appears inside.
      if (!cdata && i >= 2 && raw[i - 1] == ']' && raw[i - 2] == ']') return fail("unescaped ]]> not in CDATA section");
      ++i;
    } else if (cdata) {
      ++i;
    } else {
      char32_t r = 0;
      const size_t len = reference(raw, i, r);
      if (len == 0) {
        ++i;  // not a reference we know: kept as written
        continue;
      }
      if (!inCharacterRange(r)) return fail(fmt::format("illegal character code U+{:04X}", uint32_t(r)));
      own(i);
      base::AppendRune(buf_, r);
      i += len;
      copied = i;
    }
  }
  if (!owned) {
    out = raw;
  } else {
    own(n);
    out = buf_;
  }
  return true;
}

bool Lexer::text(Token& t) {
  const size_t start = pos_;
  // Character data runs up to the next "<" or to the end of input.
  const void* lt = std::memchr(in_.data() + start, '<', in_.size() - start);
  const size_t end = lt ? static_cast<size_t>(static_cast<const char*>(lt) - in_.data()) : in_.size();
  pos_ = end;
  t = Token{.Kind = TokenKind::CharData};
  return decode(in_.substr(start, end - start), false, t.Text);
}

bool Lexer::attrValue(std::string_view& out) {
  if (pos_ >= in_.size()) return fail("unexpected EOF");
  const char q = in_[pos_];
  // An unquoted value ends at the first byte outside this set and is not decoded. For example, a=b
  // c gives value "b", and "c" is then read as an attribute that takes its own name.
  if (q != '"' && q != '\'') {
    // Unquoted: the characters a bare value may hold.
    const size_t start = pos_;
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
            c == '-')) {
        break;
      }
      ++pos_;
    }
    out = in_.substr(start, pos_ - start);
    return true;
  }
  const size_t start = ++pos_;
  const size_t end = in_.find(q, start);
  if (end == std::string_view::npos) return fail("unexpected EOF");
  const std::string_view raw = in_.substr(start, end - start);
  // "<" is checked on the raw text before decoding, so "&lt;" is still allowed.
  if (raw.find('<') != std::string_view::npos) {
    pos_ = start + raw.find('<');
    return fail("unescaped < inside quoted string");
  }
  pos_ = end + 1;
  return decode(raw, false, out);
}

bool Lexer::startTag(Token& t) {
  std::string_view name;
  if (!readName(name)) return err_ ? false : fail("expected element name after <");
  // decls_ is reset for each start tag, so NamespaceOf reflects only the most recent one.
  decls_.clear();
  for (;;) {
    space();
    if (pos_ >= in_.size()) return fail("unexpected EOF");
    char c = in_[pos_];
    if (c == '/') {
      ++pos_;
      if (pos_ >= in_.size()) return fail("unexpected EOF");
      if (in_[pos_] != '>') return fail("expected /> in element");
      ++pos_;
      selfClose_ = true;
      break;
    }
    if (c == '>') {
      ++pos_;
      break;
    }
    std::string_view attr;
    if (!readName(attr)) return err_ ? false : fail("expected attribute name in element");
    space();
    if (pos_ >= in_.size()) return fail("unexpected EOF");
    std::string_view value = attr;  // an attribute without a value takes its name
    if (in_[pos_] == '=') {
      ++pos_;
      space();
      if (!attrValue(value)) return false;
    }
    if (attr == "xmlns") {
      decls_.emplace_back("", std::string(value));
    } else if (attr.starts_with("xmlns:") && attr.size() > 6) {
      decls_.emplace_back(attr.substr(6), std::string(value));
    }
  }
  open o{{}, name};
  // The name is split only when its colon is neither first nor last. "a:" and ":a" stay whole as
  // local names with no prefix.
  if (size_t colon = name.find(':'); colon != std::string_view::npos && colon > 0 && colon + 1 < name.size()) {
    o = {name.substr(0, colon), name.substr(colon + 1)};
  }
  stack_.push_back(o);
  t = Token{.Kind = TokenKind::StartElement, .Prefix = o.prefix, .Local = o.local};
  return true;
}

bool Lexer::endTag(std::string_view prefix, std::string_view local, Token& t) {
  reoffer_ = false;
  if (stack_.empty()) return fail(fmt::format("unexpected end element </{}>", local));
  const open top = stack_.back();
  // When the local name differs, the innermost element's end is returned and the same end tag is
  // kept pending. For example, "<a><b></a>" yields End b, then End a on the next call. A matching
  // local name with a different prefix is an error.
  if (top.local != local) {
    // Ends the innermost element and goes on outward.
    reoffer_ = true;
    reofferPrefix_ = prefix;
    reofferLocal_ = local;
  } else if (top.prefix != prefix) {
    return fail(fmt::format("element <{}> in space {} closed by </{}> in space {}", local, top.prefix, local,
                            prefix.empty() ? std::string_view("\"\"") : prefix));
  }
  stack_.pop_back();
  t = Token{.Kind = TokenKind::EndElement, .Prefix = top.prefix, .Local = top.local};
  return true;
}

bool Lexer::special(Token& t) {
  // pos_ is just after "<!".
  const std::string_view rest = in_.substr(pos_);
  if (rest.starts_with("--")) {
    // "--" inside a comment is let through, as hand-written files have it.
    size_t end = in_.find("-->", pos_ + 2);
    if (end == std::string_view::npos) return fail("unexpected EOF");
    pos_ = end + 3;
    t = Token{.Kind = TokenKind::Other};
    return true;
  }
  if (rest.starts_with("-")) return fail("invalid sequence <!- not part of <!--");
  if (rest.starts_with("[CDATA[")) {
    // 7 is the length of "[CDATA[".
    const size_t start = pos_ + 7;
    size_t end = in_.find("]]>", start);
    if (end == std::string_view::npos) {
      pos_ = in_.size();
      return fail("unexpected EOF in CDATA section");
    }
    pos_ = end + 3;
    t = Token{.Kind = TokenKind::CharData};
    return decode(in_.substr(start, end - start), true, t.Text);
  }
  if (rest.starts_with("[")) return fail("invalid <![ sequence");
  // A declaration (DOCTYPE and its internal subset): read over, balancing
  // brackets outside quotes and comments; nothing in it is ever used.
  int depth = 0;
  // quote holds the open quote character, so "<" and ">" inside quoted literals do not change
  // depth.
  char quote = 0;
  while (pos_ < in_.size()) {
    const char c = in_[pos_++];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      // A comment inside the declaration is skipped whole, so its brackets are not counted.
      if (in_.substr(pos_).starts_with("!--")) {
        size_t end = in_.find("-->", pos_ + 3);
        if (end == std::string_view::npos) break;
        pos_ = end + 3;
      } else {
        ++depth;
      }
    } else if (c == '>') {
      // Trace "<!DOCTYPE x [<!ELEMENT a ANY>]>": the "<" of ELEMENT raises depth to 1, its ">"
      // lowers it to 0, and the final ">" at depth 0 ends the declaration.
      if (depth == 0) {
        t = Token{.Kind = TokenKind::Other};
        return true;
      }
      --depth;
    }
  }
  return fail("unexpected EOF");
}

bool Lexer::Next(Token& t) {
  if (err_) return false;
  // For "<a/>", the start token is returned first. The matching end token is produced here on the
  // following call, without reading input.
  if (selfClose_) {
    selfClose_ = false;
    const open top = stack_.back();
    stack_.pop_back();
    t = Token{.Kind = TokenKind::EndElement, .Prefix = top.prefix, .Local = top.local};
    return true;
  }
  // A pending end tag is handled before any further input is read.
  if (reoffer_) return endTag(reofferPrefix_, reofferLocal_, t);
  if (pos_ >= in_.size()) {
    // End of input is ErrEOF only outside all elements. With elements still open, it is a syntax
    // error.
    if (!stack_.empty()) return fail("unexpected EOF");
    err_ = ErrEOF;
    return false;
  }
  if (in_[pos_] != '<') return text(t);
  if (++pos_ >= in_.size()) return fail("unexpected EOF");
  const char c = in_[pos_];
  if (c == '/') {
    ++pos_;
    std::string_view name;
    if (!readName(name)) return err_ ? false : fail("expected element name after </");
    space();
    if (pos_ >= in_.size()) return fail("unexpected EOF");
    if (in_[pos_] != '>') return fail(fmt::format("invalid characters between </{} and >", name));
    ++pos_;
    std::string_view prefix, local = name;
    if (size_t colon = name.find(':'); colon != std::string_view::npos && colon > 0 && colon + 1 < name.size()) {
      prefix = name.substr(0, colon);
      local = name.substr(colon + 1);
    }
    return endTag(prefix, local, t);
  }
  if (c == '?') {
    ++pos_;
    std::string_view target;
    if (!readName(target)) return err_ ? false : fail("expected target name after <?");
    size_t end = in_.find("?>", pos_);
    if (end == std::string_view::npos) return fail("unexpected EOF");
    const std::string_view content = in_.substr(pos_, end - pos_);
    pos_ = end + 2;
    if (target == "xml") {
      // The declared encoding is not honoured: bytes are read as UTF-8.
      std::string_view ver = declParam(content, "version");
      // A declaration without a version is accepted.
      if (!ver.empty() && ver != "1.0") {
        return fail(fmt::format("unsupported version {}; only version 1.0 is supported", base::Quote(ver)));
      }
    }
    t = Token{.Kind = TokenKind::Other};
    return true;
  }
  if (c == '!') {
    ++pos_;
    return special(t);
  }
  return startTag(t);
}

bool Lexer::Skip() {
  // depth starts at 1 for the start tag already returned, and each nested start tag adds one.
  size_t depth = 1;
  Token t;
  while (depth > 0) {
    if (!Next(t)) {
      // An ErrEOF during the skip is turned into a syntax error, so Skip never ends with ErrEOF.
      if (err_.SameAs(ErrEOF)) fail("unexpected EOF");
      return false;
    }
    if (t.Kind == TokenKind::StartElement) {
      ++depth;
    } else if (t.Kind == TokenKind::EndElement) {
      --depth;
    }
  }
  return true;
}

std::string Lexer::NamespaceOf(std::string_view prefix) const {
  // The "xml" prefix is bound to a fixed namespace by the XML namespaces rules and needs no
  // declaration.
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  for (const auto& [p, uri] : decls_) {
    if (p == prefix) return uri;
  }
  // An undeclared prefix comes back as itself. So the default prefix "" yields "" when no xmlns
  // attribute is present.
  return std::string(prefix);
}

}  // namespace tarnwick::pom
