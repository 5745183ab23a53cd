// libFuzzer target: the lenient POM tokenizer and reader never crash on
// what a repository serves, every end token closes an open element, every
// text is valid UTF-8, and a document ends cleanly only with nothing open.
//   scripts/fuzz pom_parse [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "registries/pom/lexer.h"
#include "registries/pom/pom.h"

using namespace tarnwick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = pom::ParsePOM(in);
  if (p && p->XMLName.Local != "project") std::abort();

  pom::Lexer lx(in);
  pom::Token t;
  size_t depth = 0;
  while (lx.Next(t)) {
    if (t.Kind == pom::TokenKind::StartElement) ++depth;
    if (t.Kind == pom::TokenKind::EndElement && depth-- == 0) std::abort();
    if (t.Kind == pom::TokenKind::CharData && !base::ValidUTF8(t.Text)) std::abort();
  }
  if (!lx.Err()) std::abort();
  if (lx.Err().SameAs(pom::ErrEOF) && depth != 0) std::abort();
  return 0;
}
