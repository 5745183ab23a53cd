// libFuzzer target: the streaming object copy must never crash, must not
// depend on how the input is cut into reads, must accept only what the
// document scanner accepts, and its own output must copy to itself.
//   scripts/fuzz jsonstream [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_decode.h"
#include "core/jsonstream/jsonstream.h"

namespace {

using namespace tarnwick;

// Hands out the input in reads of a fixed size.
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

struct Result {
  bool ok;
  std::string out;
};

// Copies, dropping members with an odd-length key and descending into every
// member whose key starts with "o".
Result run(std::string_view in, size_t chunk) {
  ChunkReader r(in, chunk);
  jsonstream::Decoder dec(r);
  base::StringWriter w;
  jsonstream::MemberFunc fn = [&](jsonstream::Member& m) -> base::Status {
    if (m.Key.starts_with("o")) return m.Object(fn);
    if (m.Key.size() % 2 == 1) {
      auto raw = m.Raw();
      return raw ? base::Ok() : base::Fail(raw.error());
    }
    return base::Ok();
  };
  auto st = jsonstream::CopyObject(dec, w, fn);
  return {static_cast<bool>(st), std::move(w.buf)};
}

bool valid(std::string_view in) {
  base::json::Scanner sc(in);
  if (!sc.SkipValue()) return false;
  auto end = sc.Next();
  return end && *end == base::json::Token::End;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  Result whole = run(in, 1 << 20);
  Result cut = run(in, chunk);
  if (whole.ok != cut.ok || whole.out != cut.out) std::abort();
  if (whole.ok) {
    if (!valid(in) || !valid(whole.out)) std::abort();
    Result again = run(whole.out, chunk);
    if (!again.ok || again.out != whole.out) std::abort();
  }
  return 0;
}
