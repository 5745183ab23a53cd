#pragma once
// The Python package index protocols under /pypi: the simple repository
// pages (HTML, and the JSON form, chosen by the client's Accept header), the
// index's JSON API documents, and distribution file downloads.
//
// Project pages and JSON documents come through the metadata cache, lose
// the files of versions that the release cooldown or the denylist withholds,
// and have every file link pointed back at the proxy, so that downloads come
// here too; downloads are fetched once through the artifact cache and
// recorded under the project and version their file name carries.
//
// One handler serves every request at once and keeps no per-request state.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "core/metadata/cooldown_hooks.h"
#include "handlers/pypi/filename.h"
#include "handlers/pypi/simple_rewrite.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

inline const base::Error errPyPINoReleases = base::Error::New("pypi json metadata has no releases");

// The public index and its file host, asked when no upstream is configured.
inline constexpr std::string_view kDefaultPyPIIndex = "https://pypi.org";
inline constexpr std::string_view kDefaultPyPIFiles = "https://files.pythonhosted.org";

// The representations of a simple page, in the order negotiation prefers them.
inline constexpr std::string_view kPyPISimpleJSON = "application/vnd.pypi.simple.v1+json";
inline constexpr std::string_view kPyPISimpleHTML = "application/vnd.pypi.simple.v1+html";
inline constexpr std::string_view kPyPILegacyHTML = "text/html";

class PyPIHandler {
 public:
  // Every URL without its trailing "/": baseURL loses one, the upstreams
  // all of theirs. Empty upstreams select the public index.
  PyPIHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL,
              std::string_view downloadURL);

  // The router below the mount prefix, refusing decoded "?" and "#".
  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& downloadURL() const { return downloadURL_; }
  const std::string& proxyURL() const { return proxyURL_; }

  void handleSimpleIndex(net::ResponseWriter& w, net::Request& r);
  void handleSimplePackage(net::ResponseWriter& w, net::Request& r);
  void handleJSON(net::ResponseWriter& w, net::Request& r);
  void handleVersionJSON(net::ResponseWriter& w, net::Request& r);
  void handleDownload(net::ResponseWriter& w, net::Request& r);

  // The denylist's versions of the project added to drop (made when absent
  // and something is to be added).
  std::optional<pypi::DropSet> addDeniedVersions(std::string_view name, std::optional<pypi::DropSet> drop) const;
  // The versions in cooldown, absent when none.
  base::Result<std::optional<pypi::DropSet>> fetchFilteredVersions(const net::Request& r, std::string_view name);
  // Version -> newest upload time of its files; absent when upstream does
  // not know the project.
  base::Result<std::optional<publishTimes>> fetchReleaseTimes(const net::Request& r, std::string_view name);

  // A JSON API document with withheld releases removed and file URLs
  // pointed here; the kept list feeds the validators.
  struct rewrittenJSON {
    std::string body;
    std::vector<std::string> kept;
  };
  base::Result<rewrittenJSON> rewriteJSONMetadata(std::string_view doc);

  // Download cooldown: (withheld, decided) from the stored publish time.
  std::pair<bool, bool> storedCooldown(const net::Request& r, std::string_view name, std::string_view version,
                                       std::string_view filename);
  base::Result<bool> versionInCooldown(const net::Request& r, std::string_view name, std::string_view version);
  void storeUploadTime(std::string_view name, std::string_view version, base::Time t);
  // The SHA-256 (hex) that the project's simple page declares for the file,
  // else the one its JSON API document declares; empty when neither can be
  // read or neither declares a well-formed one.
  std::string declaredSHA256(const net::Request& r, std::string_view name, std::string_view filename);
  // The upstream URL of a project's JSON API document.
  std::string projectJSONURL(std::string_view name) const;

  pypi::FilenameIdentity parseFilename(std::string_view filename) const { return pypi::PyPIFilenameIdentity(filename); }

 private:
  void proxyAndRewriteJSON(net::ResponseWriter& w, net::Request& r, const std::string& upstreamURL,
                           const std::string& cacheKey);
  void filterAndRewriteReleases(boost::json::object& doc, std::string_view name, std::string_view packagePURL);
  void filterAndRewriteURLs(boost::json::object& doc, std::string_view packagePURL);
  void rewriteFileEntries(boost::json::value& files) const;
  bool shouldFilterRelease(std::string_view packagePURL, const boost::json::value& files);
  void writeLookupError(net::ResponseWriter& w, const base::Error& err);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string downloadURL_;
  std::string proxyURL_;
  pypi::SimplePageRewriter pages_;
};

std::shared_ptr<PyPIHandler> NewPyPIHandlerWithUpstreams(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                         std::string_view upstreamURL, std::string_view downloadURL);

// The representation a client's Accept header asks for; "text/html" unless
// a PyPI form or an HTML type is named more specifically than "*/*".
std::string_view selectPyPISimpleRepresentation(std::string_view accept);
// Whether the content type parses as a media type that is JSON or ends
// with "+json".
bool isJSONMediaType(std::string_view contentType);
// The metadata cache key of a project page in one representation.
std::string pypiSimpleCacheKey(std::string_view name, std::string_view mediaType);
// The page's content type and then the dropped versions in byte order.
std::vector<std::string> simpleRewriteVariant(std::string_view contentType, const std::optional<pypi::DropSet>& drop);
// The latest readable "upload_time_iso_8601" among file records; zero when none.
base::Time newestUploadTime(const boost::json::array& files);
// Adds "Accept" to Vary unless listed.
void ensureVaryAccept(net::Header& h);
// 16 hex digits of the SHA-256 of the text: the stand-in name of a file
// whose name reads as no project.
std::string hashPath(std::string_view text);

}  // namespace tarnwick::handler
