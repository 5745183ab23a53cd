// Feeds arbitrary bytes to the Helm index rewrite as an index. Beyond never
// crashing, hanging or reading out of bounds:
//  - every byte outside the edits passes through unchanged, in order;
//  - a rewritten index reads back, and lists exactly the releases the
//    rewrite kept, in order, with their URLs pointed as the hooks say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "handlers/helm/index.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

using namespace tarnwick;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  handler::helmRewriteHooks hooks;
  // Withholds by the creation time's odd seconds, so both ways are reached.
  hooks.onCooldown = [](std::string_view, base::Time created) {
    return created.UnixNano() / 1000000000 % 2 != 0;
  };
  hooks.chartURL = [](std::string_view digest, std::string_view file) {
    return "http://p/helm/r/charts/" + std::string(digest) + "/" + base::PathEscape(file);
  };
  hooks.ociURL = [](std::string_view ref) { return ref.size() % 2 ? std::string("oci://p/x") : std::string(ref); };
  auto out = handler::rewriteHelmIndex(in, "https://charts.example/r", hooks, true);
  if (!out) return 0;

  size_t from = 0, at = 0;
  for (const handler::helmIndexEdit& e : out->edits) {
    check(e.start >= from && e.end >= e.start && e.end <= in.size());
    check(out->body.compare(at, e.start - from, in.substr(from, e.start - from)) == 0);
    at += e.start - from;
    check(out->body.compare(at, e.text.size(), e.text) == 0);
    at += e.text.size();
    from = e.end;
  }
  check(out->body.substr(at) == in.substr(from));

  std::vector<std::string> listed;
  handler::helmIndexVisitor v;
  v.chart = [&](handler::helmIndexChart& c) -> base::Status {
    for (const handler::helmIndexRelease& r : c.releases) {
      auto parsed = handler::parseChartRelease(c.name, "https://charts.example/r", r);
      check(parsed.has_value());
      listed.push_back(c.name + "@" + parsed->digest);
      for (const handler::helmChartDownload& d : parsed->downloads) {
        check(d.oci || d.url.starts_with("http://p/helm/r/charts/" + parsed->digest + "/"));
      }
    }
    return base::Ok();
  };
  auto st = handler::walkHelmIndex(out->body, v);
  check(st.has_value());
  check(listed == out->kept);
  return 0;
}
