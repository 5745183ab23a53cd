#pragma once
// NuGet registration documents as text: an index lists pages, a page lists
// leaves, a leaf carries its catalog entry (inlined, or a link beside a
// top-level "published"). A registration is checked once by the strict
// JSON pass and written out again from its own text: withheld leaves are
// cut, counts and bounds mended, links re-pointed, and every other byte
// goes out as the upstream wrote it. An index of a package with thousands
// of versions runs to tens of megabytes and is filtered on every request,
// so it is never decoded into a tree. These functions need no upstream: a
// benchmark or a test can run them on any document.
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "core/jsonscan/sorted.h"

namespace tarnwick::handler::nuget {

using jsonscan::Document;

// A registration node (index, page or leaf) names the same key twice, so
// what the filter judged and what a client reads could differ.
inline const base::Error errNuGetRepeatedMember = base::Error::New("repeated member in registration");

// Versions compare without build metadata and without case: "1.0.0+build.5"
// and "1.0.0" are one version.
std::string nugetVersionKey(std::string_view version);

// One registration document: its JSON text (gunzipped when it came
// compressed) and the strict pass over it, which points into the text.
struct registrationDocument {
  std::shared_ptr<const std::string> text;
  Document doc;
};

// A registration as served: the document asked for and, for an index, the
// pages fetched to inline, whose "items" take the place of the index
// page's own (the page's other members are not copied).
struct registration {
  struct page {
    Document::Value at;  // the page in the index
    registrationDocument doc;
    Document::Value items;  // the fetched page's "items" list
  };
  registrationDocument main;
  std::vector<page> pages;  // in the order of the index
};

// The last member of an object with this key (as decoders into maps read
// it), or None.
Document::Value nugetMember(const Document& d, Document::Value object, std::string_view key);
// The node's "catalogEntry" when it is an object, otherwise the node itself.
Document::Value nugetCatalogEntry(const Document& d, Document::Value node);
// The text of a string member of an object, decoded; none when the member
// is missing or no string.
std::optional<std::string> nugetMemberText(const Document& d, Document::Value object, std::string_view key);

// Whether a leaf (a node without an "items" list) may be shown.
using leafPredicate = std::function<bool(const Document& d, Document::Value leaf)>;

// The version keys of every leaf below the top node (itself included) that
// allowed refuses.
base::Status collectNuGetBlockedVersions(const registration& r, const leafPredicate& allowed,
                                         std::set<std::string>& blocked);

class linkRewriter;

// A registration written out for a client.
struct writtenRegistration {
  std::string text;
  // The document is a leaf (it has no "items") and allowed refused it.
  bool withheldLeaf = false;
};

// Writes the registration with every link re-pointed and, when allowed is
// given, pruned: leaves it refuses go, nodes left without items go (an
// emptied index or page stays, with no items), "count" follows what is
// kept and "lower"/"upper" (where the node has "lower") become the first
// and last kept versions. Everything else is copied as written.
base::Result<writtenRegistration> writeNuGetRegistration(const registration& r, const leafPredicate* allowed,
                                                         const linkRewriter& links);

// Points registration and flat-container links at the proxy.
class linkRewriter {
 public:
  // upstreamURL and proxyURL without their trailing "/".
  linkRewriter(std::string_view upstreamURL, std::string proxyURL);

  // The proxy's URL for a link below one of the registration bases or the
  // flat container (on the upstream or any host); any other link unchanged.
  std::string nugetProxyLink(std::string_view link) const;

  // What becomes of a link without parsing it. keep: it stays as it is;
  // swap: its first upstreamPrefix().size() bytes give way to proxyPrefix();
  // full: only nugetProxyLink can tell. Given the text between the quotes
  // of a JSON string, keep and swap hold for the text as written too.
  enum class linkFate { keep, swap, full };
  linkFate fate(std::string_view link) const;
  std::string_view upstreamPrefix() const { return fastFrom_; }
  // The swapped-in prefix as it is written inside a JSON string.
  std::string_view proxyPrefix() const { return fastToJSON_; }

 private:
  std::string slowProxyLink(std::string_view link) const;

  bool upstreamParsed_ = false;
  base::URL upstream_;
  std::string proxyURL_;
  // A registration holds thousands of links, nearly all on the upstream
  // and of plain characters. Those are re-pointed by swapping this prefix
  // for that one, which is what parsing and printing them would give;
  // fastFrom_ is empty when the upstream's URL cannot be matched that way.
  std::string fastFrom_, fastTo_, fastToJSON_;
};

// The path prefixes a proxied registration or package link may have.
inline constexpr std::string_view kNuGetLinkPrefixes[] = {
    "/v3-flatcontainer/",
    "/v3/registration5-semver1/",
    "/v3/registration5-gz-semver1/",
    "/v3/registration5-gz-semver2/",
};

}  // namespace tarnwick::handler::nuget
