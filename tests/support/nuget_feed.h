/*
 * Serves an in-memory NuGet v3 feed over a loopback Upstream. Add stores each package under its
 * lower-case id and builds every release's .nupkg when the package is added, keyed as "<lower
 * id>/<path version>". The constructor routes every GET to state::serve, which holds the mutex for
 * the whole request and dispatches by path to the service index, the flat container, or one of the
 * three registration bases; every answer comes from send (ETag, 304, gzip), from a direct .nupkg
 * write, or from notFound. The state is held through a shared_ptr that the route handler also
 * owns, so the handler keeps it alive without depending on where the NuGetFeed object lives. Hits
 * and Requests read Upstream's request log.
 */
#pragma once
// A loopback NuGet v3 feed that answers as the public gallery does: a
// service index naming three registration bases (the gz ones always sent
// gzip-compressed, whatever the client accepts), registration indexes that
// inline their pages only up to a number of versions and otherwise link
// page documents, leaf documents with their publish time, a flat container
// whose paths are lower case only (any other spelling is a 404, as blob
// paths are), version lists gzip-compressed when the client accepts it,
// ETags with 304s, and real .nupkg zips holding their .nuspec.
//
//   testsupport::NuGetFeed feed;
//   feed.Add({"Tw.Colors", {{"1.0.0", "2024-01-01T00:00:00Z"}}});
//   GET feed.URL() + "/v3-flatcontainer/tw.colors/index.json"
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "archives/builders.h"
#include "base/crypto.h"
#include "base/text.h"
#include "core/metadata/metadata.h"
#include "core/requests/request_paths.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "support/upstream.h"

namespace testsupport {

// version keeps its published spelling for documents; paths use pathVersion of it.
struct NuGetRelease {
  std::string version;    // as published, e.g. "1.0.0-Beta+build.5"
  std::string published;  // RFC 3339
  // Packages this release depends on, by id.
  std::vector<std::string> dependencies;
};

struct NuGetPackage {
  std::string id;  // as published, e.g. "Tw.Colors"
  // Pages rely on this order: each page's lower and upper come from its first and last release.
  std::vector<NuGetRelease> releases;  // oldest first
};

class NuGetFeed {
 public:
  struct Options {
    // Pages are cut in fixed chunks of this size, starting from the oldest release.
    size_t pageSize = 64;      // leaves per registration page
    // Applies to the whole package. With the defaults, 100 versions give an index with two inlined
    // pages of 64 and 36; 200 versions exceed 128, so the index lists four pages (64, 64, 64, 8)
    // without items, and each is fetched as page/<lo>/<hi>.json.
    size_t inlineLimit = 128;  // up to this many versions the index inlines its pages
    // The registration bases the feed has; a missing one answers 404 and
    // is left out of the service index.
    bool semver1 = true, gzSemver1 = true, gzSemver2 = true;
  };

  // The base URL is read once and stored in the state, so handlers can build absolute URLs without
  // going through up_.
  explicit NuGetFeed(Options o) : st_(std::make_shared<state>()) {
    st_->opts = o;
    const std::string base = up_.URL();
    st_->base = base;
    std::shared_ptr<state> st = st_;
    up_.Route("GET", "/*", [st](tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) { st->serve(w, r); });
  }
  NuGetFeed() : NuGetFeed(Options{}) {}

  void Add(NuGetPackage p) {
    std::lock_guard lk(st_->mu);
    for (const NuGetRelease& rel : p.releases) {
      // Keys ignore case and build metadata, so "1.0.0+a" and "1.0.0+b" of one id share a slot and
      // the later zip wins.
      st_->nupkgs[key(p.id, rel.version)] = buildNupkg(p.id, rel);
    }
    // Adding the same id in any case replaces the package; zips built for releases it no longer
    // lists stay in nupkgs.
    st_->packages[lower(p.id)] = std::move(p);
  }

  std::string URL() const { return st_->base; }
  // The .nupkg bytes the feed serves for a release.
  std::string Nupkg(std::string_view id, std::string_view version) const {
    std::lock_guard lk(st_->mu);
    // at() throws std::out_of_range for a release that was never added.
    return st_->nupkgs.at(key(id, version));
  }
  // Requests whose path (without query) is exactly path.
  int Hits(std::string_view path) const {
    // Counts requests of every method, with the query stripped and compared case-sensitively, so
    // "/Index.json" does not count toward "/index.json".
    int n = 0;
    for (const auto& req : up_.Requests()) {
      std::string_view target = req.target;
      if (target.substr(0, target.find('?')) == path) ++n;
    }
    return n;
  }
  std::vector<SeenRequest> Requests() const { return up_.Requests(); }

  static std::string lower(std::string_view s) { return tarnwick::base::ToLowerASCII(s); }
  // The version as paths spell it: lower case, without build metadata.
  static std::string pathVersion(std::string_view v) { return lower(v.substr(0, v.find('+'))); }

 private:
  static std::string key(std::string_view id, std::string_view version) {
    return lower(id) + "/" + pathVersion(version);
  }

  static std::string nuspec(const std::string& id, const NuGetRelease& rel) {
    std::string deps;
    // Every dependency is given version 1.0.0, and all of them sit in a single net8.0 group.
    for (const std::string& d : rel.dependencies) deps += "        <dependency id=\"" + d + "\" version=\"1.0.0\" />\n";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<package xmlns=\"http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd\">\n"
           "  <metadata>\n    <id>" + id + "</id>\n    <version>" + rel.version +
           "</version>\n    <authors>tw</authors>\n    <description>test package</description>\n"
           "    <dependencies>\n      <group targetFramework=\"net8.0\">\n" + deps +
           "      </group>\n    </dependencies>\n  </metadata>\n</package>\n";
  }

  static std::string buildNupkg(const std::string& id, const NuGetRelease& rel) {
    using tarnwick::archives::testing::Zip;
    using tarnwick::archives::testing::ZipMember;
    // The .nuspec is named after the id as published; the .dll holds placeholder text that differs
    // per version, so each release's zip differs.
    return Zip({ZipMember{.name = id + ".nuspec", .content = nuspec(id, rel)},
                ZipMember{.name = "lib/net8.0/" + id + ".dll", .content = "MZ not really a dll " + rel.version},
                ZipMember{.name = "[Content_Types].xml", .content = "<Types/>"}});
  }

  struct state {
    Options opts;
    std::string base;
    mutable std::mutex mu;
    std::map<std::string, NuGetPackage> packages;  // by lower-case id
    std::map<std::string, std::string> nupkgs;

    // Every unknown path, package, version or document, and every absent registration base, ends
    // here.
    static void notFound(tarnwick::net::ResponseWriter& w) {
      // What the gallery's blob storage answers for a path it does not hold.
      w.Header().Set("Content-Type", "application/xml");
      w.WriteHeader(404);
      (void)w.Write("<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>BlobNotFound</Code>"
                    "<Message>The specified blob does not exist.</Message></Error>");
    }

    // A document with an ETag, a 304 when the client holds it, and gzip
    // when always is set or the client accepts it.
    static void send(tarnwick::net::ResponseWriter& w, const tarnwick::net::Request& r, const std::string& body,
                     std::string_view type, bool always) {
      // The tag hashes the uncompressed body, so gzip and identity responses share one tag and a
      // client holding either gets a 304.
      const std::string etag = "\"0x" + tarnwick::base::SHA256Hex(body).substr(0, 16) + "\"";
      w.Header().Set("ETag", etag);
      w.Header().Set("Content-Type", type);
      // A 304 goes out with no body and no Content-Encoding.
      if (tarnwick::handler::ifNoneMatchHits(r.Header.Get("If-None-Match"), etag)) {
        w.WriteHeader(304);
        return;
      }
      // always is set for the gz registration bases, so they compress even when the client did not
      // ask.
      const bool gzip = always || r.Header.Get("Accept-Encoding").find("gzip") != std::string_view::npos;
      if (gzip) {
        w.Header().Set("Content-Encoding", "gzip");
        w.WriteHeader(200);
        (void)w.Write(*tarnwick::handler::gzipBytes(body));
        return;
      }
      w.WriteHeader(200);
      (void)w.Write(body);
    }

    // For example, base + "/v3/registration5-gz-semver2/".
    std::string baseFor(std::string_view name) const { return base + "/v3/" + std::string(name) + "/"; }

    // A leaf as it appears inside a page: its catalogEntry is a full object, while a standalone
    // leaf document only links its catalog URL.
    boost::json::object leafInPage(const std::string& regBase, const NuGetPackage& p, const NuGetRelease& rel) const {
      const std::string id = lower(p.id), v = pathVersion(rel.version);
      const std::string content = base + "/v3-flatcontainer/" + id + "/" + v + "/" + id + "." + v + ".nupkg";
      boost::json::array groups;
      boost::json::array deps;
      for (const std::string& d : rel.dependencies) {
        // Dependency links point into the same registration base in lower case, whether or not the
        // feed holds that id.
        deps.push_back({{"@id", regBase + lower(d) + "/index.json#dependency"},
                        {"@type", "PackageDependency"},
                        {"id", d},
                        {"range", "[1.0.0, )"},
                        {"registration", regBase + lower(d) + "/index.json"}});
      }
      groups.push_back({{"@id", regBase + id + "/" + v + ".json#dependencygroup/net8.0"},
                        {"@type", "PackageDependencyGroup"},
                        {"dependencies", std::move(deps)},
                        {"targetFramework", "net8.0"}});
      // Every leaf's catalog URL carries the same fixed timestamp segment, whatever its publish
      // time.
      return {{"@id", regBase + id + "/" + v + ".json"},
              {"@type", "Package"},
              {"commitId", "6fdd4a79-0f73-4f0b-9b2e-7c5e4f1f0b1e"},
              {"commitTimeStamp", rel.published},
              {"catalogEntry",
               {{"@id", base + "/v3/catalog0/data/2024.01.01.00.00.00/" + id + "." + v + ".json"},
                {"@type", "PackageDetails"},
                {"authors", "tw"},
                {"dependencyGroups", std::move(groups)},
                {"description", "test package"},
                {"id", p.id},
                {"listed", true},
                {"packageContent", content},
                {"published", rel.published},
                {"version", rel.version}}},
              {"packageContent", content},
              {"registration", regBase + id + "/index.json"}};
    }

    // The page covers releases[from, to), so to must be greater than from. With pageSize 64 and 70
    // releases, the second page has from 64, to 70, and count 6.
    boost::json::object page(const std::string& regBase, const NuGetPackage& p, size_t from, size_t to,
                             bool inlined) const {
      const std::string id = lower(p.id);
      const std::string lo = pathVersion(p.releases[from].version), hi = pathVersion(p.releases[to - 1].version);
      const std::string index = regBase + id + "/index.json";
      // An inlined page gets a fragment id under the index; a linked page gets the URL that
      // serveRegistration answers under page/.
      boost::json::object pg{{"@id", inlined ? index + "#page/" + lo + "/" + hi
                                             : regBase + id + "/page/" + lo + "/" + hi + ".json"},
                             {"@type", "catalog:CatalogPage"},
                             {"count", to - from},
                             {"lower", p.releases[from].version},
                             {"upper", p.releases[to - 1].version},
                             {"parent", index}};
      if (inlined) {
        boost::json::array items;
        for (size_t i = from; i < to; ++i) items.push_back(leafInPage(regBase, p, p.releases[i]));
        pg["items"] = std::move(items);
      }
      return pg;
    }

    void serveRegistration(tarnwick::net::ResponseWriter& w, const tarnwick::net::Request& r, std::string_view name,
                           std::string_view rest) const {
      // Every base except semver1 is a gz base, so its documents are always gzipped.
      const bool gz = name != "registration5-semver1";
      const std::string regBase = baseFor(name);
      const size_t slash = rest.find('/');
      if (slash == std::string_view::npos) return notFound(w);
      auto it = packages.find(std::string(rest.substr(0, slash)));
      // Only a lower-case id matches: "tw.colors/index.json" is found, while
      // "Tw.Colors/index.json" gets a 404.
      if (it == packages.end() || rest.substr(0, slash) != lower(rest.substr(0, slash))) return notFound(w);
      const NuGetPackage& p = it->second;
      std::string_view doc = rest.substr(slash + 1);
      const size_t n = p.releases.size();
      if (doc == "index.json") {
        boost::json::array pages;
        // Either every page of the index is inlined or none is.
        const bool inlined = n <= opts.inlineLimit;
        for (size_t from = 0; from < n; from += opts.pageSize) {
          pages.push_back(page(regBase, p, from, std::min(n, from + opts.pageSize), inlined));
        }
        boost::json::object index{{"@id", regBase + lower(p.id) + "/index.json"},
                                  {"@type", boost::json::array{"catalog:CatalogRoot", "PackageRegistration"}},
                                  {"count", pages.size()},
                                  {"items", std::move(pages)}};
        return send(w, r, boost::json::serialize(index), "application/json", gz);
      }
      // A page name is found by recomputing each page's name and comparing. Page documents are
      // answered, always with their items, even when the index inlines them.
      if (doc.starts_with("page/") && doc.ends_with(".json")) {
        for (size_t from = 0; from < n; from += opts.pageSize) {
          const size_t to = std::min(n, from + opts.pageSize);
          const std::string want =
              "page/" + pathVersion(p.releases[from].version) + "/" + pathVersion(p.releases[to - 1].version) + ".json";
          if (doc == want) return send(w, r, boost::json::serialize(page(regBase, p, from, to, true)), "application/json", gz);
        }
        return notFound(w);
      }
      // Anything else must be a leaf named "<path version>.json".
      for (const NuGetRelease& rel : p.releases) {
        if (doc != pathVersion(rel.version) + ".json") continue;
        const std::string id = lower(p.id), v = pathVersion(rel.version);
        boost::json::object leaf{
            {"@id", regBase + id + "/" + v + ".json"},
            {"@type", boost::json::array{"Package", "http://schema.nuget.org/catalog#Permalink"}},
            {"catalogEntry", base + "/v3/catalog0/data/2024.01.01.00.00.00/" + id + "." + v + ".json"},
            {"listed", true},
            {"packageContent", base + "/v3-flatcontainer/" + id + "/" + v + "/" + id + "." + v + ".nupkg"},
            {"published", rel.published},
            {"registration", regBase + id + "/index.json"}};
        return send(w, r, boost::json::serialize(leaf), "application/json", gz);
      }
      notFound(w);
    }

    // rest is split at every '/': "tw.colors/1.0.0/tw.colors.1.0.0.nupkg" gives three parts. An
    // empty rest gives one empty part, which matches no package.
    void serveFlat(tarnwick::net::ResponseWriter& w, const tarnwick::net::Request& r, std::string_view rest) const {
      std::vector<std::string_view> parts;
      for (size_t start = 0;;) {
        size_t slash = rest.find('/', start);
        parts.push_back(rest.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
      // The segment is looked up as written; because keys are lower case, any other spelling
      // misses and gets the blob 404.
      auto it = packages.find(std::string(parts[0]));
      if (it == packages.end()) return notFound(w);
      const NuGetPackage& p = it->second;
      const std::string id = lower(p.id);
      if (parts.size() == 2 && parts[1] == "index.json") {
        boost::json::array versions;
        // Versions are listed lower case and without build metadata, oldest first.
        for (const NuGetRelease& rel : p.releases) versions.push_back(boost::json::string(pathVersion(rel.version)));
        return send(w, r, boost::json::serialize(boost::json::object{{"versions", std::move(versions)}}),
                    "application/json", false);
      }
      if (parts.size() != 3) return notFound(w);
      for (const NuGetRelease& rel : p.releases) {
        const std::string v = pathVersion(rel.version);
        if (parts[1] != v) continue;
        // The zip is written directly rather than through send, so it is never gzipped and a
        // request carrying If-None-Match still gets a 200.
        if (parts[2] == id + "." + v + ".nupkg") {
          w.Header().Set("Content-Type", "application/octet-stream");
          // id + "/" + v has the same form as key(), so it finds the zip built by Add.
          w.Header().Set("ETag", "\"0x" + tarnwick::base::SHA256Hex(nupkgs.at(id + "/" + v)).substr(0, 16) + "\"");
          w.WriteHeader(200);
          (void)w.Write(nupkgs.at(id + "/" + v));
          return;
        }
        // Built again from the release, giving the same text as the .nuspec inside the zip.
        if (parts[2] == id + ".nuspec") return send(w, r, nuspec(p.id, rel), "text/xml", false);
      }
      notFound(w);
    }

    void serve(tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) const {
      // One lock covers each request for the whole time its response is built and written, so Add
      // waits until the request is done.
      std::lock_guard lk(mu);
      std::string_view path = r.Path;
      // The query and autocomplete resources are listed but not served, so requests to them get a
      // 404.
      if (path == "/v3/index.json") {
        boost::json::array res;
        auto add = [&](std::string id, std::string type) {
          res.push_back({{"@id", std::move(id)}, {"@type", std::move(type)}, {"comment", "served by the test feed"}});
        };
        add(base + "/v3-flatcontainer/", "PackageBaseAddress/3.0.0");
        add(base + "/query", "SearchQueryService/3.5.0");
        add(base + "/autocomplete", "SearchAutocompleteService/3.5.0");
        if (opts.gzSemver1) add(baseFor("registration5-gz-semver1"), "RegistrationsBaseUrl/3.4.0");
        if (opts.semver1) add(baseFor("registration5-semver1"), "RegistrationsBaseUrl");
        if (opts.gzSemver2) add(baseFor("registration5-gz-semver2"), "RegistrationsBaseUrl/3.6.0");
        add("https://www.nuget.org/api/v2/package", "PackagePublish/2.0.0");
        return send(w, r, boost::json::serialize(boost::json::object{{"version", "3.0.0"}, {"resources", std::move(res)}}),
                    "application/json", false);
      }
      // 18 is the length of "/v3-flatcontainer/".
      if (path.starts_with("/v3-flatcontainer/")) return serveFlat(w, r, path.substr(18));
      // A request to a base turned off in Options gets a 404, matching its absence from the
      // service index.
      for (std::string_view name : {"registration5-semver1", "registration5-gz-semver1", "registration5-gz-semver2"}) {
        const std::string prefix = "/v3/" + std::string(name) + "/";
        const bool present = name == "registration5-semver1"      ? opts.semver1
                             : name == "registration5-gz-semver1" ? opts.gzSemver1
                                                                  : opts.gzSemver2;
        if (path.starts_with(prefix)) {
          if (!present) return notFound(w);
          return serveRegistration(w, r, name, path.substr(prefix.size()));
        }
      }
      notFound(w);
    }
  };

  // Declared before st_, so it is already constructed when the constructor body reads its URL.
  Upstream up_;
  std::shared_ptr<state> st_;
};

}  // namespace testsupport
