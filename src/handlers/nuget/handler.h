#pragma once
// The NuGet v3 protocol under /nuget. Clients start at the service index,
// whose package download, registration, search and autocomplete resources
// are pointed back here; package files (.nupkg) are fetched once into the
// artifact cache and served from it; other files below a version, search
// and autocomplete are passed through uncached.
//
// While the release cooldown is on, flat-container version lists and
// registration documents are read through the metadata cache and served
// without the versions in cooldown (registration pages inlined, counts and
// bounds recomputed), and downloads of such versions are refused; while it
// is off version lists are upstream's bytes. Registration links are always
// pointed here, and both kinds of document come through the metadata
// cache, so a restore that ran once runs again with the feed down.
//
// One handler serves every request at once and keeps no per-request state.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/fwd.hpp>

#include "base/context.h"
#include "base/result.h"
#include "handlers/nuget/registration.h"
#include "identity/purl/purl.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// The public NuGet API and search service, asked when none is configured.
inline constexpr std::string_view kDefaultNuGetAPI = "https://api.nuget.org";
inline constexpr std::string_view kDefaultNuGetSearch = "https://azuresearch-usnc.nuget.org";

// The registration bases served here, in the order they are known.
inline constexpr std::string_view kNuGetRegistrationBases[] = {
    "/v3/registration5-semver1/",
    "/v3/registration5-gz-semver1/",
    "/v3/registration5-gz-semver2/",
};

inline const base::Error errNuGetEmptyMetadata = base::Error::New("empty NuGet metadata");
inline const base::Error errNuGetMissingVersions = base::Error::New("missing NuGet versions");
inline const base::Error errNuGetInvalidVersion = base::Error::New("invalid NuGet version");
inline const base::Error errNuGetMissingPages = base::Error::New("missing registration pages");
inline const base::Error errNuGetInvalidPage = base::Error::New("invalid registration page");
inline const base::Error errNuGetMissingLeaves = base::Error::New("missing registration leaves");

class NuGetHandler {
 public:
  // baseURL loses one trailing "/", the upstreams all of theirs; empty
  // upstreams select the public services.
  NuGetHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
               std::string_view searchURL);

  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& searchURL() const { return searchURL_; }
  const std::string& proxyURL() const { return proxyURL_; }

  void handleServiceIndex(net::ResponseWriter& w, net::Request& r);
  void handleDownload(net::ResponseWriter& w, net::Request& r);
  void handleVersionList(net::ResponseWriter& w, net::Request& r);
  void handleRegistration(net::ResponseWriter& w, net::Request& r);
  void proxyUpstream(net::ResponseWriter& w, net::Request& r);
  // A version list as upstream wrote it, through the metadata cache, so a
  // restore works offline once it has run.
  void proxyCachedDocument(net::ResponseWriter& w, net::Request& r);

  // The service index with its resources pointed here.
  base::Result<std::string> rewriteServiceIndex(std::string_view body) const;
  // The proxy's URL for a resource of this type; id unchanged for others.
  std::string rewriteNuGetURL(std::string_view type, std::string_view id) const;

  // ---- the cooldown ----

  bool nugetCooldownApplies(std::string_view id);
  bool nugetLeafAllowed(const jsonscan::Document& d, jsonscan::Document::Value node, std::string_view id);
  base::Result<bool> nugetDownloadAllowed(const base::Context& ctx, std::string_view id, std::string_view version);
  void nugetMetadataError(net::ResponseWriter& w, const base::Error& err);

  // An upstream document by its escaped path below upstreamURL, decoded.
  // stale, when given, is set when the copy was served because upstream
  // failed (and never cleared).
  base::Result<boost::json::object> nugetMetadata(const base::Context& ctx, std::string_view path,
                                                  bool* stale = nullptr);
  // A registration document by its escaped path below upstreamURL, as
  // text checked in full.
  base::Result<nuget::registrationDocument> nugetRegistrationDocument(const base::Context& ctx, std::string_view path,
                                                                      bool* stale = nullptr);
  // A registration document below whichever base the upstream has it,
  // gz-semver2 first, put into doc; the path it came from. On failure the
  // error of the last base tried.
  base::Result<std::string> nugetRegistrationMetadata(const base::Context& ctx, std::string_view rest,
                                                      nuget::registrationDocument& doc, bool* stale = nullptr);
  // Fetches the pages of a registration index read from path that it does
  // not inline, for writing them into it.
  base::Status expandNuGetPages(const base::Context& ctx, nuget::registration& reg, std::string_view path,
                                bool* stale = nullptr);

 private:
  // The refusal for a request whose path cannot go upstream; true when it
  // answered.
  bool refuseInput(net::ResponseWriter& w, std::initializer_list<std::string_view> pieces) const;
  // Answers a document this handler rebuilt.
  void writeJSONDocument(net::ResponseWriter& w, const net::Request& r, std::string_view body, bool stale);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string searchURL_;
  std::string proxyURL_;
  nuget::linkRewriter links_;
};

std::shared_ptr<NuGetHandler> NewNuGetHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL);
std::shared_ptr<NuGetHandler> NewNuGetHandlerWithUpstreams(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                           std::string_view upstreamURL, std::string_view searchURL);

// The key retention keeps a NuGet package under: its name folded to lower
// case, without version or qualifiers; none when that is not a stored form.
std::optional<std::string> nugetRetentionKey(const purl::PURL& p);

// Gunzips a body that starts with the gzip magic (bounded by limit), then
// decodes it as a JSON object.
base::Result<boost::json::object> decodeNuGetMetadata(std::string_view body, int64_t limit);
// The same for a registration document, kept as text. Its text is empty
// when the body was not gzipped: the document then points into body, which
// the caller keeps alive (setting text to its owner).
base::Result<nuget::registrationDocument> decodeNuGetRegistration(std::string_view body, int64_t limit);

// The metadata cache key of an upstream document the handler reads: one
// key per URL, shared by the filtered and the unfiltered road.
std::string nugetMetadataKey(std::string_view url);

// The first registration base that path begins with, and the text after
// it up to the next "/"; empty when none matches.
std::string nugetRegistrationID(std::string_view path);

}  // namespace tarnwick::handler
