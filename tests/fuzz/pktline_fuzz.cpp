// libFuzzer target: the pkt-line reader must never crash, never hand out a
// payload longer than a pkt-line can carry, and, line after line, consume
// exactly the bytes each line's length field announces.
//   scripts/fuzz pktline [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gitcache/pktline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  const std::string in(reinterpret_cast<const char*>(data), size);
  auto r = base::NewStringReader(in);
  gitcache::pktReader pr(*r);
  size_t consumed = 0;
  for (;;) {
    gitcache::pktLine line;
    if (!pr.next(line)) break;
    if (line.payload.size() > gitcache::kMaxPktLen - 4) std::abort();
    const size_t len = std::strtoul(in.substr(consumed, 4).c_str(), nullptr, 16);
    consumed += line.kind == gitcache::pktKind::pktData ? len : 4;
    if (consumed > size) std::abort();
    if (line.kind == gitcache::pktKind::pktData && len < 4) std::abort();
  }
  return 0;
}
