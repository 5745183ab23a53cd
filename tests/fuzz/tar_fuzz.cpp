// libFuzzer target: the tar readers (in memory and streamed), plain and
// gzip-compressed. Build and run from the repository root:
//   scripts/fuzz tar [SECONDS]
#include "archive_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzArchive("fuzz.tar", data, size);
  fuzzArchive("fuzz.tgz", data, size);
  return 0;
}
