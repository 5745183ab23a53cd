// libFuzzer target: the zip readers (in memory and streamed) and the conda
// layering on top of them. Build and run from the repository root:
//   scripts/fuzz zip [SECONDS]
#include "archive_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzArchive("fuzz.zip", data, size);
  fuzzArchive("fuzz.conda", data, size);
  return 0;
}
