#pragma once
// A forgiving XML tokenizer for the hand-edited project files that public
// Maven repositories are full of. It differs from a conforming reader in
// exactly these ways:
//   - an end tag that does not name the innermost open element ends that
//     element and is then offered to the next enclosing one, until an open
//     element of that local name takes it; one that matches nothing thereby
//     closes the root, so the document ends there;
//   - an entity it does not know ("&nbsp;", or any declared in a DTD, which
//     it never reads) stays in the text as written, so nothing is expanded;
//   - attribute values may be unquoted, and an attribute without a value
//     takes its own name;
//   - the encoding named in the XML declaration is ignored: bytes are read
//     as UTF-8.
// It still refuses text and attribute values that are not UTF-8 or hold
// characters XML forbids, also inside elements the caller skips, and any
// end of input while an element is open. Open elements live on a heap
// stack, so nesting depth costs memory, never native stack.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarnwick::pom {

enum class TokenKind : uint8_t {
  StartElement,
  EndElement,  // always the innermost open element's end
  CharData,    // text and CDATA, references decoded, "\r\n" read as "\n"
  Other,       // comment, processing instruction, declaration
};

struct Token {
  TokenKind Kind = TokenKind::Other;
  std::string_view Prefix;  // StartElement, EndElement
  std::string_view Local;   // StartElement, EndElement
  std::string_view Text;    // CharData; valid until the next call
};

// Returned by Next at the end of input outside every element.
extern const base::Error ErrEOF;

class Lexer {
 public:
  explicit Lexer(std::string_view in) : in_(in) {}

  // False at the end of input or on a failure; Err() tells which.
  bool Next(Token& t);
  // After a StartElement: reads through that element's end.
  bool Skip();
  const base::Error& Err() const { return err_; }
  // The namespace a prefix names by the attributes of the last start tag
  // alone ("" for the default namespace); the prefix itself when undeclared.
  std::string NamespaceOf(std::string_view prefix) const;

 private:
  struct open {
    std::string_view prefix, local;
  };
  bool fail(std::string_view what);
  bool endTag(std::string_view prefix, std::string_view local, Token& t);
  bool startTag(Token& t);
  bool text(Token& t);
  bool decode(std::string_view raw, bool cdata, std::string_view& out);
  bool attrValue(std::string_view& out);
  bool readName(std::string_view& name);
  bool special(Token& t);
  void space();

  std::string_view in_;
  size_t pos_ = 0;
  std::vector<open> stack_;
  bool selfClose_ = false;       // the last start tag was "<a/>"
  bool reoffer_ = false;         // an end tag waits for the next open element
  std::string_view reofferPrefix_, reofferLocal_;
  std::string buf_;              // decoded text when it differs from the input
  std::vector<std::pair<std::string_view, std::string>> decls_;  // xmlns of the last start tag
  base::Error err_;
};

}  // namespace tarnwick::pom
