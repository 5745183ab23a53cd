#pragma once
// A lenient HTML tokenizer for rewriting pages that come from elsewhere:
// every byte of the input belongs to exactly one token, and Raw() gives
// those bytes back unchanged, so a rewrite that copies the tokens it keeps
// reproduces the rest of the page byte for byte. Malformed markup never
// fails; whatever cannot be read as markup is text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::html {

enum class TokenType : uint8_t { End, Text, StartTag, EndTag, SelfClosingTag, Comment, Doctype };

struct Attribute {
  std::string Key;  // lower-cased
  std::string Val;  // character references decoded
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view doc) : doc_(doc) {}

  // The next token; End once the input is used up.
  TokenType Next();
  // The input bytes of the current token.
  std::string_view Raw() const { return raw_; }
  // The lower-cased name of the current start, end or self-closing tag.
  const std::string& TagName() const { return name_; }
  // The attributes of the current start or self-closing tag, decoded on
  // first use.
  const std::vector<Attribute>& Attrs();
  // Where the value of the i-th of those attributes lies in the input, as
  // written (without its quotes), and the quote around it ('\0' when
  // unquoted or absent): for rewrites that change one value and keep every
  // other byte.
  struct ValueSpan {
    size_t offset = 0;
    size_t size = 0;
    char quote = 0;
  };
  ValueSpan AttrValueSpan(size_t i) const;

 private:
  struct attrSpan {
    std::string_view key, val;
  };
  TokenType readMarkup();
  bool readTag(size_t name_start, TokenType type);
  TokenType readRawText();
  TokenType token(size_t end, TokenType t);
  TokenType text(size_t end) { return token(end, TokenType::Text); }

  std::string_view doc_;
  size_t pos_ = 0;
  std::string_view raw_;
  std::string name_;
  // The element whose content is read as plain text up to its end tag
  // (script, style, ...), set after its start tag.
  std::string raw_tag_;
  std::vector<attrSpan> spans_;
  std::vector<Attribute> attrs_;
  bool attrs_ready_ = false;
};

// Decodes character references (&amp;, &#35;, &#x2F; and the named ones a
// URL or a file name may use). In an attribute value a reference without
// its ";" stays as written when a letter, digit or "=" follows, as
// browsers read query strings such as "?a=1&copy=2". Unknown names stay.
std::string UnescapeString(std::string_view s, bool in_attribute = false);

}  // namespace tarnwick::html
