#include "handlers/html/tokenizer.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace tarnwick::html {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isLetter(c) || isDigit(c); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// Elements whose content is text up to their own end tag: markup inside a
// script or a style block is not markup.
bool isRawTextElement(std::string_view name) {
  static constexpr std::array<std::string_view, 10> kNames{"iframe",    "noembed", "noframes", "noscript", "plaintext",
                                                           "script",    "style",   "textarea", "title",    "xmp"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// The references a link or a file name may carry. Pages spell other
// characters directly; an unknown name is left as written.
constexpr std::array<NamedReference, 34> kNamed{{
    {"amp", "&"},      {"lt", "<"},      {"gt", ">"},      {"quot", "\""},  {"apos", "'"},     {"nbsp", "\u00a0"},
    {"num", "#"},      {"sol", "/"},     {"bsol", "\\"},   {"colon", ":"},  {"semi", ";"},     {"period", "."},
    {"comma", ","},    {"lowbar", "_"},  {"equals", "="},  {"quest", "?"},  {"percnt", "%"},   {"plus", "+"},
    {"commat", "@"},   {"excl", "!"},    {"lpar", "("},    {"rpar", ")"},   {"ast", "*"},      {"dollar", "$"},
    {"lsqb", "["},     {"rsqb", "]"},    {"lbrack", "["},  {"rbrack", "]"}, {"verbar", "|"},   {"vert", "|"},
    {"grave", "`"},    {"Hat", "^"},     {"lcub", "{"},    {"rcub", "}"},
}};
// Names that browsers also read without their ";".
constexpr std::array<std::string_view, 5> kLegacy{"quot", "nbsp", "amp", "lt", "gt"};

std::string_view lookupNamed(std::string_view name) {
  for (const NamedReference& r : kNamed) {
    if (r.name == name) return r.text;
  }
  return {};
}

// Code points 0x80-0x9F in a numeric reference name the characters of
// Windows-1252 at those positions, as pages written in it expect.
constexpr std::array<char32_t, 32> kC1Replacements{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Reads one reference at s[i] == '&'; appends its text and returns the
// bytes used, or 0 when nothing there is a reference.
size_t unescapeOne(std::string_view s, size_t i, bool in_attribute, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) ++j;
    size_t digits = j;
    char32_t cp = 0;
    for (; j < s.size(); ++j) {
      char c = s[j];
      int d = isDigit(c) ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) break;
      // Saturate: any value past the last code point reads as invalid.
      if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
    }
    if (j == digits) return 0;
    if (j < s.size() && s[j] == ';') ++j;
    if (cp >= 0x80 && cp <= 0x9F) cp = kC1Replacements[cp - 0x80];
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = base::RuneError;
    base::AppendRune(out, cp);
    return j - i;
  }
  while (j < s.size() && isAlnum(s[j])) ++j;
  std::string_view name = s.substr(i + 1, j - i - 1);
  if (name.empty()) return 0;
  if (j < s.size() && s[j] == ';') {
    if (std::string_view text = lookupNamed(name); !text.empty()) {
      out += text;
      return j + 1 - i;
    }
  }
  for (std::string_view legacy : kLegacy) {
    if (!name.starts_with(legacy)) continue;
    size_t end = i + 1 + legacy.size();
    if (in_attribute && end < s.size() && (isAlnum(s[end]) || s[end] == '=')) return 0;
    out += lookupNamed(legacy);
    return end - i;
  }
  return 0;
}

}  // namespace

std::string UnescapeString(std::string_view s, bool in_attribute) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    size_t used = unescapeOne(s, amp, in_attribute, out);
    if (used == 0) {
      out.push_back('&');
      used = 1;
    }
    i = amp + used;
  }
  return out;
}

TokenType Tokenizer::token(size_t end, TokenType t) {
  raw_ = doc_.substr(pos_, end - pos_);
  pos_ = end;
  return t;
}

TokenType Tokenizer::Next() {
  raw_ = {};
  name_.clear();
  spans_.clear();
  attrs_.clear();
  attrs_ready_ = false;
  if (pos_ >= doc_.size()) return TokenType::End;
  if (!raw_tag_.empty()) {
    TokenType t = readRawText();
    if (t != TokenType::End) return t;
  }
  // Text runs up to the first "<" that opens markup; any other "<" is text.
  size_t i = pos_;
  for (;;) {
    i = doc_.find('<', i);
    if (i == std::string_view::npos || i + 1 >= doc_.size()) return text(doc_.size());
    char c = doc_[i + 1];
    if (isLetter(c) || c == '/' || c == '!' || c == '?') break;
    ++i;
  }
  if (i > pos_) return text(i);
  return readMarkup();
}

// Content of a raw-text element, up to (not including) its end tag. End
// when the element is empty, so the caller reads the end tag as markup.
TokenType Tokenizer::readRawText() {
  std::string tag = std::exchange(raw_tag_, {});
  if (tag == "plaintext") return text(doc_.size());
  size_t i = pos_;
  for (;;) {
    i = doc_.find("</", i);
    if (i == std::string_view::npos) return text(doc_.size());
    size_t after = i + 2 + tag.size();
    if (startsWithFold(doc_.substr(i + 2), tag) && after < doc_.size() &&
        (isSpace(doc_[after]) || doc_[after] == '/' || doc_[after] == '>')) {
      break;
    }
    i += 2;
  }
  if (i == pos_) return TokenType::End;
  return text(i);
}

TokenType Tokenizer::readMarkup() {
  std::string_view rest = doc_.substr(pos_);
  char c = rest[1];
  if (isLetter(c)) {
    if (readTag(pos_ + 1, TokenType::StartTag)) {
      // A tag ends in "/>" even when the "/" closes an unquoted value, as
      // <a href=x/> does.
      TokenType t = raw_[raw_.size() - 2] == '/' ? TokenType::SelfClosingTag : TokenType::StartTag;
      if (isRawTextElement(name_)) raw_tag_ = name_;
      return t;
    }
    return text(doc_.size());
  }
  // The token runs to the end of the first terminator after "<x", or to
  // the end of the input.
  auto upTo = [&](std::string_view terminator, TokenType t) {
    size_t end = rest.find(terminator, 2);
    return token(end == std::string_view::npos ? doc_.size() : pos_ + end + terminator.size(), t);
  };
  if (c == '/') {
    if (rest.size() > 2 && isLetter(rest[2])) {
      if (readTag(pos_ + 2, TokenType::EndTag)) return TokenType::EndTag;
      return text(doc_.size());
    }
    if (rest.starts_with("</>")) return text(pos_ + 3);
    return upTo(">", TokenType::Comment);
  }
  if (c == '!') {
    if (rest.starts_with("<!--")) {
      // "<!-->" and "<!--->" close at once; "--!>" closes like "-->".
      if (rest.starts_with("<!-->")) return token(pos_ + 5, TokenType::Comment);
      if (rest.starts_with("<!--->")) return token(pos_ + 6, TokenType::Comment);
      size_t close = rest.find("-->", 4);
      size_t bang = rest.find("--!>", 4);
      if (bang != std::string_view::npos && (close == std::string_view::npos || bang < close)) {
        return token(pos_ + bang + 4, TokenType::Comment);
      }
      return upTo("-->", TokenType::Comment);
    }
    if (startsWithFold(rest.substr(2), "doctype")) return upTo(">", TokenType::Doctype);
    return upTo(">", TokenType::Comment);
  }
  // "<?": read as a comment up to ">".
  return upTo(">", TokenType::Comment);
}

// Reads a tag whose name starts at name_start, up to its ">". False when
// the input ends first; nothing is consumed then.
bool Tokenizer::readTag(size_t name_start, TokenType type) {
  const size_t n = doc_.size();
  size_t i = name_start;
  while (i < n && !isSpace(doc_[i]) && doc_[i] != '/' && doc_[i] != '>') ++i;
  std::string_view name = doc_.substr(name_start, i - name_start);
  for (;;) {
    while (i < n && (isSpace(doc_[i]) || doc_[i] == '/')) ++i;
    if (i >= n) {
      spans_.clear();
      return false;
    }
    if (doc_[i] == '>') {
      ++i;
      break;
    }
    // A name may begin with "=" (<a =x>); after that "=" separates it.
    size_t key_start = i++;
    while (i < n && !isSpace(doc_[i]) && doc_[i] != '/' && doc_[i] != '>' && doc_[i] != '=') ++i;
    attrSpan span{doc_.substr(key_start, i - key_start), {}};
    while (i < n && isSpace(doc_[i])) ++i;
    if (i < n && doc_[i] == '=') {
      ++i;
      while (i < n && isSpace(doc_[i])) ++i;
      if (i < n && (doc_[i] == '"' || doc_[i] == '\'')) {
        size_t close = doc_.find(doc_[i], i + 1);
        if (close == std::string_view::npos) {
          spans_.clear();
          return false;
        }
        span.val = doc_.substr(i + 1, close - i - 1);
        i = close + 1;
      } else {
        size_t value_start = i;
        while (i < n && !isSpace(doc_[i]) && doc_[i] != '>') ++i;
        span.val = doc_.substr(value_start, i - value_start);
      }
    }
    if (type == TokenType::StartTag) spans_.push_back(span);
  }
  name_.resize(name.size());
  for (size_t k = 0; k < name.size(); ++k) name_[k] = lower(name[k]);
  raw_ = doc_.substr(pos_, i - pos_);
  pos_ = i;
  return true;
}

Tokenizer::ValueSpan Tokenizer::AttrValueSpan(size_t i) const {
  const std::string_view v = spans_.at(i).val;
  if (v.data() == nullptr) return {};
  ValueSpan out{static_cast<size_t>(v.data() - doc_.data()), v.size(), 0};
  if (out.offset > 0 && (doc_[out.offset - 1] == '"' || doc_[out.offset - 1] == '\'')) out.quote = doc_[out.offset - 1];
  return out;
}

const std::vector<Attribute>& Tokenizer::Attrs() {
  if (!attrs_ready_) {
    attrs_ready_ = true;
    attrs_.reserve(spans_.size());
    for (const attrSpan& s : spans_) {
      Attribute a;
      a.Key.resize(s.key.size());
      for (size_t k = 0; k < s.key.size(); ++k) a.Key[k] = lower(s.key[k]);
      a.Val = UnescapeString(s.val, true);
      attrs_.push_back(std::move(a));
    }
  }
  return attrs_;
}

}  // namespace tarnwick::html
