// libFuzzer target: a registration from a hostile upstream, written out with
// some leaves withheld and its links re-pointed, must never crash, and what
// is written must be one valid JSON object that keeps none of the withheld
// versions. The input's first byte picks which leaves are refused.
//   scripts/fuzz nuget_registration [SECONDS]
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "handlers/nuget/registration.h"

namespace {

using namespace tarnwick;
using handler::nuget::Document;

// Whether the node's catalog entry names a version ending in a byte whose
// low bits match the seed.
bool refused(const Document& d, Document::Value node, unsigned seed) {
  auto v = handler::nuget::nugetMemberText(d, handler::nuget::nugetCatalogEntry(d, node), "version");
  return v && !v->empty() && ((static_cast<unsigned char>(v->back()) ^ seed) & 1) == 0;
}

// Whether every node below node, through "items" lists, is an object and
// every leaf one the filter keeps. The top node is served whatever its
// verdict when it has "items" that are no list.
bool keptOnly(const Document& d, Document::Value node, unsigned seed, bool top) {
  const Document::Value items = handler::nuget::nugetMember(d, node, "items");
  if (items == Document::None || !d.IsArray(items)) return top || !refused(d, node, seed);
  for (Document::Value e = items + 1; e < d.Next(items); e = d.Next(e)) {
    if (!d.IsObject(e) || !keptOnly(d, e, seed, false)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned seed = data[0];
  auto text = std::make_shared<const std::string>(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto doc = Document::Parse(*text);
  if (!doc || !doc->IsObject(Document::Root)) return 0;
  handler::nuget::registration r;
  r.main = {text, std::move(*doc)};
  static const handler::nuget::linkRewriter links("https://up.test/base", "http://proxy.test");
  const handler::nuget::leafPredicate allowed = [seed](const Document& d, Document::Value leaf) {
    return !refused(d, leaf, seed);
  };
  std::set<std::string> blocked;
  const bool judged = static_cast<bool>(handler::nuget::collectNuGetBlockedVersions(r, allowed, blocked));
  for (const handler::nuget::leafPredicate* filter : {&allowed, static_cast<const handler::nuget::leafPredicate*>(nullptr)}) {
    auto out = handler::nuget::writeNuGetRegistration(r, filter, links);
    if (!out) {
      // Only a filtered write judges, and only it can be refused.
      if (filter == nullptr || judged) std::abort();
      continue;
    }
    if (filter != nullptr && !judged) std::abort();
    if (out->withheldLeaf) continue;
    if (out->text.empty() || out->text.back() != '\n') std::abort();
    const std::string_view json(out->text.data(), out->text.size() - 1);
    auto again = Document::Parse(json);
    if (!again || !again->IsObject(Document::Root)) std::abort();
    if (filter != nullptr && !keptOnly(*again, Document::Root, seed, true)) std::abort();
  }
  return 0;
}
