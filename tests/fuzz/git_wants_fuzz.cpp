// libFuzzer target: scanning an upload-pack request for its wants must hand
// the git child exactly the bytes the client sent, whatever they are, and
// take only well-formed object ids that the request names.
//   scripts/fuzz git_wants [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/io.h"
#include "gitcache/wants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto got = gitcache::readWants(base::NewStringReader(in));
  auto replay = base::ReadAll(*got.replay);
  if (!replay || *replay != in) std::abort();
  for (const auto& id : got.wants) {
    if (!gitcache::validObjectID(id)) std::abort();
    if (in.find("want " + id) == std::string::npos) std::abort();
  }
  return 0;
}
