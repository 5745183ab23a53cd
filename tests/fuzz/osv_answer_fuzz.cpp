// Feeds arbitrary bytes to the OSV API client's answer decoders: an answer
// must end in records or an error, never a crash, a hang or a read past its
// end. A query answer that decodes must also decode as one result of a
// batch answer, with the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "enrichment/osv/osv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto one = tarnwick::osv::DecodeQueryResponse(input);
  (void)tarnwick::osv::DecodeBatchQueryResponse(input);
  if (one && input.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    std::string batch = "{\"results\":[" + std::string(input) + "]}";
    auto lists = tarnwick::osv::DecodeBatchQueryResponse(batch);
    if (!lists || lists->size() != 1 || (*lists)[0].size() != one->size()) std::abort();
    for (size_t i = 0; i < one->size(); ++i) {
      if ((*lists)[0][i].ID != (*one)[i].ID) std::abort();
      // Every decoded record can be summed up.
      (void)(*one)[i].SeverityLevel();
      (void)(*one)[i].CVSSScore();
    }
  }
  return 0;
}
