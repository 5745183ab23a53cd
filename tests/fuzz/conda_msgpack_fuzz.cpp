// Feeds arbitrary bytes to the MessagePack map codec. Beyond never
// crashing, reading past its input or looping on lengths nobody sent:
//  - a map that decodes is written back as the same bytes when its header
//    was in its shortest form (the codec keeps keys and values raw), and
//    always decodes again to the same entries;
//  - the length of a value never exceeds its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "handlers/conda/msgpack.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick::conda;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto n = msgpackValueLength(in)) check(*n <= size && *n > 0);

  size_t consumed = 0;
  auto entries = decodeMsgpackMap(in, &consumed);
  if (!entries) return 0;
  check(consumed <= size);
  auto out = encodeMsgpackMap(*entries);
  check(out.has_value());
  const auto first = static_cast<unsigned char>(in[0]);
  const size_t n = entries->size();
  const bool shortest = (first >= 0x80 && first <= 0x8f) || (first == 0xde && n >= 16) || (first == 0xdf && n > 0xffff);
  if (shortest) check(*out == in.substr(0, consumed));
  auto again = decodeMsgpackMap(*out);
  check(again.has_value() && again->size() == n);
  for (size_t i = 0; i < n; ++i) {
    check((*again)[i].key == (*entries)[i].key);
    check((*again)[i].value() == (*entries)[i].value());
  }
  return 0;
}
