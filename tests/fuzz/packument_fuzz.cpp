// libFuzzer target: the packument walk over in-memory bytes. It must never
// crash, must not depend on how the input is cut into reads, and a document
// whose versions all decode must also walk when they are skipped or kept raw.
//   scripts/fuzz packument [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registries/npm/packument.h"

namespace {

using namespace tarnwick;

class ChunkReader : public base::Reader {
 public:
  ChunkReader(std::string_view in, size_t chunk) : in_(in), chunk_(chunk) {}
  base::IOResult Read(std::span<char> buf) override {
    if (in_.empty()) return {0, base::ErrEOF};
    size_t n = std::min({buf.size(), chunk_, in_.size()});
    in_.copy(buf.data(), n);
    in_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view in_;
  size_t chunk_;
};

enum class mode { decode, skip, raw };

// The outcome as text: the error, or what was read.
std::string walk(std::string_view in, size_t chunk, mode m) {
  ChunkReader r(in, chunk);
  jsonstream::Decoder dec(r);
  npm::packumentHeader h;
  std::string seen;
  auto st = npm::WalkPackument(dec, h, [&](const npm::packumentHeader&, const std::string& number,
                                           jsonstream::Decoder& d) -> base::Status {
    seen += number + ";";
    if (m == mode::skip) return d.SkipValue();
    if (m == mode::raw) {
      auto raw = d.RawValue();
      if (!raw) return base::Fail(raw.error());
      npm::versionInfo v;
      (void)npm::DecodeVersion(*raw, v);
      return base::Ok();
    }
    npm::versionInfo v;
    if (auto ds = npm::DecodeVersion(d, v); !ds) return ds;
    seen += v.Deprecated + v.Dist.Integrity + ";";
    return base::Ok();
  });
  if (!st) return "error: " + st.error().Message();
  return h.ID + "|" + std::to_string(h.DistTags.size()) + "|" + std::to_string(h.Time.size()) + "|" + seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (mode m : {mode::decode, mode::skip, mode::raw}) {
    if (walk(in, 1 << 20, m) != walk(in, chunk, m)) std::abort();
  }
  if (!walk(in, 1 << 20, mode::decode).starts_with("error: ")) {
    if (walk(in, 1 << 20, mode::skip).starts_with("error: ")) std::abort();
    if (walk(in, 1 << 20, mode::raw).starts_with("error: ")) std::abort();
  }
  return 0;
}
