// libFuzzer target: the member scanner must never crash or read outside the
// document, must hand out ranges in order, and a rewrite that replaces
// nothing must give back the input byte for byte, failed or not. The strict
// reader must accept only valid JSON, and what it writes must read back to
// itself: compact output is a fixed point, sorted output stays sorted.
//   scripts/fuzz jsonscan [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_decode.h"
#include "core/jsonscan/jsonscan.h"
#include "core/jsonscan/sorted.h"

namespace {

bool validObject(std::string_view in) {
  tarnwick::base::json::Scanner sc(in);
  auto first = sc.Next();
  if (!first || *first != tarnwick::base::json::Token::BeginObject) return false;
  for (;;) {
    auto t = sc.Next();
    if (!t) return false;
    if (*t == tarnwick::base::json::Token::End) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  size_t last = 0;
  auto st = jsonscan::EachMember(in, [&](const jsonscan::Member& m) -> base::Status {
    if (!(last <= m.KeyStart && m.KeyStart < m.KeyEnd && m.KeyEnd < m.ValStart && m.ValStart < m.ValEnd &&
          m.ValEnd <= in.size())) {
      std::abort();
    }
    if (in[m.KeyStart] != '"' || in[m.KeyEnd - 1] != '"') std::abort();
    last = m.ValEnd;
    (void)jsonscan::Key(m.Key(in));
    (void)jsonscan::StringIs(m.Value(in), "x");
    (void)jsonscan::EachElement(m.Value(in), [](std::string_view) { return base::Ok(); });
    return base::Ok();
  });
  // The lenient walk accepts every well-formed object.
  if (!st && validObject(in)) std::abort();

  std::string out;
  (void)jsonscan::RewriteMembers(out, in, [](std::string&, const jsonscan::Member&) { return jsonscan::Rewritten{}; });
  if (out != in) std::abort();

  out.clear();
  (void)jsonscan::RewriteMembers(out, in, [](std::string& buf, const jsonscan::Member&) {
    buf.append("0");
    return jsonscan::Rewritten{true, {}};
  });

  out.clear();
  std::pair<std::string_view, std::string_view> extra{"k", in.substr(0, 8)};
  (void)jsonscan::WriteFilteredObject(out, in, [](std::string_view k) { return k.size() % 2 == 0; }, {&extra, 1});
  if (out.empty() || out.front() != '{' || out.back() != '}') std::abort();

  (void)jsonscan::FindMember(in, "versions");
  (void)jsonscan::LookupString(in, {"dist", "tarball"});

  if (auto doc = jsonscan::Document::Parse(in)) {
    if (!tarnwick::base::json::Valid(in)) std::abort();
    for (bool sorted : {false, true}) {
      std::string once, twice;
      doc->AppendCompact(once, jsonscan::Document::Root, sorted);
      auto again = jsonscan::Document::Parse(once);
      if (!again) std::abort();
      again->AppendCompact(twice, jsonscan::Document::Root, sorted);
      if (once != twice) std::abort();
    }
  }
  return 0;
}
