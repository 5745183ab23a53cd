// libFuzzer target: an APK repository's index archive. The input is read
// once as the archive itself and once gzipped (as the tar stream inside
// one), so both the gzip members and the tar walk are reached; any failure
// must be a malformed index, never anything worse.
//   scripts/fuzz apk_archive [SECONDS]
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "registries/apk/index.h"

using namespace tarnwick;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void read(std::string_view archive) {
  auto got = apk::parseIndexArchive(archive);
  if (!got) check(base::Is(got.error(), apk::ErrMalformedIndex));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  read(in);
  read(gzip(in));
  return 0;
}
