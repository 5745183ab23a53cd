// libFuzzer target: the Link header reader shared by registry pagination
// and the proxied links. Beyond never crashing:
//  - each target is the text at its offset, holds no ">", and links come in
//    order without overlapping;
//  - relations are lower-case, non-empty and free of white space;
//  - parameters that parse, written back quoted, parse to the same.
//   scripts/fuzz link [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "net/link.h"

using namespace tarnwick;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t after = 0;
  for (const net::Link& l : net::ParseLinks(in)) {
    check(l.TargetStart >= after + 1 && l.TargetStart + l.Target.size() <= in.size());
    check(in.substr(l.TargetStart, l.Target.size()) == l.Target);
    check(l.Target.find('>') == std::string_view::npos);
    after = static_cast<size_t>(l.Params.data() - in.data()) + l.Params.size();
    for (const std::string& rel : net::LinkRelations(l.Params)) {
      check(!rel.empty() && rel == base::ToLowerASCII(rel) && base::Fields(rel).size() == 1);
    }
    if (auto p = net::LinkParams(l.Params)) {
      std::string again;
      for (const auto& [k, v] : *p) {
        again += "; " + k + "=\"";
        for (char c : v) {
          if (c == '"' || c == '\\') again += '\\';
          again += c;
        }
        again += '"';
      }
      auto q = net::LinkParams(again);
      check(q && *q == *p);
    }
  }
  return 0;
}
