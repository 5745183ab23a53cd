// Feeds arbitrary bytes to the streaming repodata filter, read in small
// pieces. Beyond never crashing or hanging:
//  - whatever it writes after a success is one well-formed JSON object;
//  - withholding nothing and withholding everything succeed or fail alike,
//    and the second is never longer than the first;
//  - a record is asked about only with bytes that are themselves JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "base/json_decode.h"
#include "handlers/conda/repodata_filter.h"

namespace {

using namespace tarnwick;

void check(bool ok) {
  if (!ok) std::abort();
}

// Hands out the input seven bytes at a time, as a slow network would.
class trickle : public base::Reader {
 public:
  explicit trickle(std::string_view s) : s_(s) {}
  base::IOResult Read(std::span<char> buf) override {
    if (s_.empty()) return {0, base::ErrEOF};
    const size_t n = std::min({buf.size(), s_.size(), size_t{7}});
    std::copy_n(s_.data(), n, buf.data());
    s_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view s_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto run = [&](bool withhold, std::string& out) {
    trickle r(in);
    base::StringWriter w;
    auto st = conda::filterRepodataWith(r, w, [&](std::string_view, std::string_view raw) {
      check(base::json::Valid(raw));
      (void)conda::decodeRepodataEntry(raw);
      return withhold;
    });
    out = std::move(w.buf);
    return bool(st);
  };
  std::string kept, dropped;
  const bool okKept = run(false, kept);
  const bool okDropped = run(true, dropped);
  check(okKept == okDropped);
  if (okKept) {
    check(base::json::Valid(kept) && base::json::Valid(dropped));
    check(dropped.size() <= kept.size());
  }
  return 0;
}
