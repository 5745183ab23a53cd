// libFuzzer target: the Swift registry's Link values, rewritten for clients
// and read for the mirror's page and manifest queries.
//   scripts/fuzz swift_link [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/swift/handler.h"

using namespace tarnwick;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

size_t count(std::string_view s, char c) {
  size_t n = 0;
  for (char x : s) n += x == c ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view link(reinterpret_cast<const char*>(data), size);
  const std::string base = "https://registry.example/api/mona/linkedlist";
  const std::string out =
      handler::rewriteSwiftLinkHeader(link, base, "https://registry.example/api", "http://proxy.test/base");
  // Text without a target passes as it is; text with one keeps every
  // closing bracket, since targets hold none.
  if (link.find('<') == std::string_view::npos) check(out == link);
  check(count(out, '>') == count(link, '>'));
  for (std::string_view rel : {"next", "alternate"}) {
    const auto queries = handler::swiftLinkQueries(link, rel, base);
    for (const std::string& q : queries) check(!q.empty());
    // Relations match without regard to case.
    check(queries == handler::swiftLinkQueries(link, rel == "next" ? "NEXT" : "Alternate", base));
  }
  return 0;
}
