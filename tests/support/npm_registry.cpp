/*
 * Builds npm packuments for tests and serves them through Upstream routes. AbbreviatePackument
 * cuts a full packument down to the install form. ServePackument computes both forms once and
 * registers a GET handler that chooses between them by Accept, tags each response, answers 304 and
 * gzips on request. PublishNPM makes or takes each release's tarball, routes it, derives the
 * integrity and shasum from its bytes, assembles the full packument and hands it to
 * ServePackument.
 */
#include "support/npm_registry.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <boost/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "core/metadata/metadata.h"
#include "net/request.h"

namespace testsupport {

namespace bj = boost::json;
namespace net = tarnwick::net;

namespace {

// The version members the registry keeps in the install document.
constexpr std::string_view kInstallFields[] = {
    "name",    "version",     "deprecated",   "dependencies", "optionalDependencies", "devDependencies",
    "bundleDependencies", "peerDependencies", "peerDependenciesMeta", "bin", "directories", "dist",
    "engines", "_hasShrinkwrap", "hasInstallScript", "cpu", "os"};

// A substring test, so a list of several media types, or one carrying parameters, still selects
// the install form.
bool acceptsInstallForm(std::string_view accept) {
  return accept.find("application/vnd.npm.install-v1+json") != std::string_view::npos;
}

// Any mention of gzip counts, including one with a q-value of zero.
bool acceptsGzip(std::string_view acceptEncoding) {
  return acceptEncoding.find("gzip") != std::string_view::npos;
}

}  // namespace

std::string AbbreviatePackument(std::string_view full) {
  // bj::parse throws on invalid JSON, and as_object throws when the top level is not an object.
  bj::object doc = bj::parse(full).as_object();
  bj::object out;
  // If name is missing, operator[] inserts a null into doc and that null is copied.
  out["name"] = doc["name"];
  // Used when time.modified is missing or is not a string.
  std::string modified = "2020-01-01T00:00:00.000Z";
  if (const bj::value* t = doc.if_contains("time"); t && t->is_object()) {
    if (const bj::value* m = t->as_object().if_contains("modified"); m && m->is_string()) {
      modified = std::string(m->as_string());
    }
  }
  out["modified"] = modified;
  // Copied whatever its type; left out when absent.
  if (const bj::value* tags = doc.if_contains("dist-tags")) out["dist-tags"] = *tags;
  bj::object versions;
  if (const bj::value* vs = doc.if_contains("versions"); vs && vs->is_object()) {
    // Every version key is kept; metadata that is not an object becomes an empty object.
    for (const auto& [v, meta] : vs->as_object()) {
      bj::object kept;
      if (meta.is_object()) {
        // Only the listed fields are copied, in kInstallFields order rather than the order of the
        // source.
        for (std::string_view f : kInstallFields) {
          if (const bj::value* x = meta.as_object().if_contains(f)) kept[f] = *x;
        }
      }
      versions[v] = std::move(kept);
    }
  }
  out["versions"] = std::move(versions);
  return bj::serialize(out);
}

void ServePackument(Upstream& up, std::string_view path, std::string full, PackumentOptions opts) {
  // Both forms are built once when the route is registered; each copy of the handler shares them
  // through the pointer to const.
  auto forms = std::make_shared<const std::pair<std::string, std::string>>(full, AbbreviatePackument(full));
  up.Route("GET", path, [forms, opts](net::ResponseWriter& w, net::Request& r) {
    const bool install = acceptsInstallForm(r.Header.Get("Accept"));
    const std::string& body = install ? forms->second : forms->first;
    // First 20 hex digits of the SHA-1 of the body actually sent, so the full and install forms
    // get different tags. With revisionETag both forms hash the full text, so a tag from a full
    // fetch also gets a 304 on an install request.
    const std::string etag =
        "\"" + tarnwick::base::SHA1Hex(opts.revisionETag ? forms->first : body).substr(0, 20) + "\"";
    w.Header().Set("ETag", etag);
    w.Header().Set("Vary", "Accept, Accept-Encoding");
    w.Header().Set("Cache-Control", "public, max-age=300");
    // An exact string comparison: a list of tags or a W/ weak tag does not match and gets a 200.
    if (r.Header.Get("If-None-Match") == etag) {
      w.WriteHeader(304);
      return;
    }
    w.Header().Set("Content-Type", install ? "application/vnd.npm.install-v1+json" : "application/json");
    if (acceptsGzip(r.Header.Get("Accept-Encoding"))) {
      // If compression yields no value, the code falls through and sends the uncompressed body.
      auto gz = tarnwick::handler::gzipBytes(body);
      if (gz) {
        w.Header().Set("Content-Encoding", "gzip");
        w.WriteHeader(200);
        (void)w.Write(*gz);
        return;
      }
    }
    w.WriteHeader(200);
    (void)w.Write(body);
  });
}

namespace {

// Writes package/package.json under workDir/src/<name>-<version> and packs it with the system tar.
// A scoped name such as "@s/p" adds a level of folders ("@s" then "p-<version>"). Returns an empty
// string when tar exits non-zero.
std::string npmTarball(const std::filesystem::path& workDir, const NPMRelease& r) {
  std::filesystem::path src = workDir / "src" / fmt::format("{}-{}", r.name, r.version);
  bj::object manifest{{"name", r.name}, {"version", r.version}, {"dependencies", r.dependencies}};
  std::filesystem::create_directories(src / "package");
  std::ofstream(src / "package" / "package.json") << bj::serialize(manifest);
  std::string out = (src / "out.tgz").string();
  std::string cmd = fmt::format("tar -czf '{}' -C '{}' package", out, src.string());
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void PublishNPM(Upstream& up, const std::filesystem::path& workDir, const std::vector<NPMRelease>& releases,
                std::string_view latest) {
  // front() requires at least one release; the first release's name names the package for all of
  // them.
  const std::string& name = releases.front().name;
  // The part after the scope: "@s/p" gives "p". For "p", find returns npos, and npos + 1 wraps to
  // 0, so the whole name is kept.
  std::string own = name.substr(name.find('/') + 1);
  // The packument's modified time is the last release's publish time.
  bj::object versions, time{{"created", "2020-01-01T00:00:00.000Z"}, {"modified", releases.back().published}};
  for (const NPMRelease& r : releases) {
    // A tarball given by the caller takes precedence over a generated one.
    std::string bytes = r.tarball.empty() ? npmTarball(workDir, r) : r.tarball;
    // For name "@s/p" and version 1.0.0 this is "/@s/p/-/p-1.0.0.tgz".
    std::string path = fmt::format("/{}/-/{}-{}.tgz", name, own, r.version);
    up.Route("GET", path, {.status = 200, .body = bytes});
    // An SRI string: "sha512-" followed by the standard base64 of the raw digest of the served
    // bytes.
    std::string integrity =
        "sha512-" + tarnwick::base::Base64Std.Encode(
                        tarnwick::base::Digest(tarnwick::base::HashAlgorithm::SHA512, bytes));
    versions[r.version] = bj::object{
        {"name", r.name},
        {"version", r.version},
        {"dependencies", r.dependencies},
        {"dist", bj::object{{"tarball", up.URL() + path},
                            {"integrity", integrity},
                            {"shasum", tarnwick::base::SHA1Hex(bytes)}}}};
    // A repeated version overwrites the earlier entry here and in versions.
    time[r.version] = r.published;
  }
  bj::object doc{{"name", name}, {"dist-tags", bj::object{{"latest", latest}}}, {"versions", versions},
                 {"time", time}};
  // Served at "/" followed by the name exactly as written, so a scoped package answers at "/@s/p".
  ServePackument(up, "/" + name, bj::serialize(doc));
}

}  // namespace testsupport
