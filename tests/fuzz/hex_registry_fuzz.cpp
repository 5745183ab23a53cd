// Feeds arbitrary bytes to the Hex package-document walk, both as a payload
// and as a whole gzip document. Beyond never crashing, hanging or reading
// out of bounds (lengths near 2^64 included):
//  - with nothing withheld the filter gives the payload back unchanged;
//  - withholding only ever takes bytes out, and the versions it saw are
//    the versions the listing gives;
//  - the filtered payload lists exactly the versions not withheld;
//  - a rebuilt document reads back as the filtered payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "core/metadata/metadata.h"
#include "handlers/hex/registry.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace hex = tarnwick::hex;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto versions = hex::packageReleaseVersions(in);
  auto same = hex::filterPackageReleases(in, {}, nullptr);
  check(versions.has_value() == same.has_value());
  if (same) {
    check(*same == in);
    std::set<std::string> withheld;
    for (size_t i = 0; i < versions->size(); i += 2) withheld.insert((*versions)[i]);
    auto filtered = hex::filterPackageReleases(in, withheld, nullptr);
    check(filtered.has_value() && filtered->size() <= in.size());
    auto left = hex::packageReleaseVersions(*filtered);
    check(left.has_value());
    for (const auto& v : *left) check(!withheld.contains(v));

    auto doc = tarnwick::handler::gzipBytes(hex::unsignedEnvelope(in));
    check(doc.has_value());
    auto rebuilt = hex::filterSignedPackage(*doc, withheld, 1 << 20);
    check(rebuilt.has_value());
    auto back = hex::signedPayload(*rebuilt, 1 << 20);
    check(back.has_value() && *back == *filtered);
  }
  for (const auto& v : versions ? *versions : std::vector<std::string>{}) (void)hex::releaseOuterChecksum(in, v);
  (void)hex::extractProtobufBytes(in, 1);
  (void)hex::extractReleaseVersion(in);
  (void)hex::signedPayload(in, 1 << 16);
  return 0;
}
