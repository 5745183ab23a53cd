// Feeds arbitrary bytes to the simple-page rewrites as an HTML page and as
// a JSON page. Beyond never crashing or hanging:
//  - the tokenizer's tokens put together give back the page exactly;
//  - with nothing to drop, the link filter returns the page unchanged;
//  - removal only ever takes bytes out;
//  - a rewritten JSON page is stable: rewriting it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/html/tokenizer.h"
#include "handlers/pypi/simple_rewrite.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tarnwick::pypi::DropSet;
  using tarnwick::pypi::SimplePageRewriter;
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  static const SimplePageRewriter rw("https://files.example", "http://proxy.test");
  static const DropSet drop{"1.0", "2"};

  std::string joined;
  tarnwick::html::Tokenizer z(page);
  for (tarnwick::html::TokenType t; (t = z.Next()) != tarnwick::html::TokenType::End;) {
    check(!z.Raw().empty());
    joined.append(z.Raw());
    if (t == tarnwick::html::TokenType::StartTag) (void)z.Attrs();
  }
  check(joined == page);

  check(SimplePageRewriter::filterSimpleHTMLLinks(std::string(page), {}) == page);
  std::string filtered = SimplePageRewriter::filterSimpleHTMLLinks(std::string(page), drop);
  check(filtered.size() <= page.size());
  std::string html = rw.rewriteSimpleHTML(filtered, drop);
  (void)html;

  auto json = rw.rewriteSimpleJSON(page, drop);
  if (json) {
    auto again = rw.rewriteSimpleJSON(*json, drop);
    check(again.has_value() && *again == *json);
  }
  return 0;
}
