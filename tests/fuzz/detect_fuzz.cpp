// libFuzzer target: file-type detection of prefixes must never crash, and a
// prefix's answer must not depend on how the text validator was fed.
//   scripts/fuzz detect [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "archives/magic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick::magic;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)DetectPrefix(in);
  (void)Detect(in);
  TextValidator whole, split;
  whole.Write(in);
  size_t cut = size ? data[0] % size : 0;
  split.Write(in.substr(0, cut));
  split.Write(in.substr(cut));
  for (bool prefix : {false, true}) {
    if (!(whole.result(prefix) == split.result(prefix))) std::abort();
  }
  return 0;
}
