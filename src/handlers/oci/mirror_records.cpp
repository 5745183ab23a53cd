// The records exchanged with the mirror and the OCI documents it reads:
// platform texts, image references and manifests decoded from upstream
// bytes. Nothing here touches the network or the cache.
#include <re2/re2.h>

#include <algorithm>
#include <boost/json.hpp>

#include "base/text.h"
#include "handlers/oci/handler.h"
#include "handlers/oci/mirror.h"

namespace tarnwick::handler {
namespace {

// The public Docker Hub under its canonical short name first, then its
// index, registry API and web hosts.
constexpr std::string_view kDockerHubNames[] = {"docker.io", "index.docker.io", "registry-1.docker.io",
                                                "hub.docker.com"};

const RE2& digestPattern() {
  // Compiled once on first use; uppercase hex or a length other than 64 digits fails.
  static const RE2 re("^sha256:[a-f0-9]{64}$");
  return re;
}
const RE2& tagPattern() {
  // A first character that is a letter, digit or underscore, then up to 127 more, so tags are 1 to
  // 128 characters; ".x" or "-x" fail.
  static const RE2 re("^[a-zA-Z0-9_][a-zA-Z0-9._-]{0,127}$");
  return re;
}
const RE2& repositoryPattern() {
  // Lowercase components joined by ".", "_", "__" or runs of "-", separated by single slashes;
  // "library/nginx" matches, while "Library/nginx", "a//b" and "a-" do not.
  static const RE2 re("^[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*(/[a-z0-9]+((\\.|_|__|-+)[a-z0-9]+)*)*$");
  return re;
}

// ---- decoding ----

namespace json = boost::json;

base::Error typeError(std::string_view member, std::string_view want) {
  return base::Error::New(fmt::format("cannot read {} as {}", member, want));
}

base::Status readString(const json::value& v, std::string_view member, std::string& out) {
  // JSON null leaves out as it was.
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(typeError(member, "a string"));
  out = std::string(v.get_string());
  return base::Ok();
}

base::Status readStrings(const json::value& v, std::string_view member, std::vector<std::string>& out) {
  if (v.is_null()) return base::Ok();
  // Strings are appended to out, so a bad element returns an error after the earlier ones are
  // already added.
  if (!v.is_array()) return base::Fail(typeError(member, "a list of strings"));
  for (const json::value& e : v.get_array()) {
    std::string s;
    if (auto st = readString(e, member, s); !st) return st;
    out.push_back(std::move(s));
  }
  return base::Ok();
}

base::Status readPlatform(const json::value& v, std::optional<ociPlatform>& out) {
  // A null platform leaves the optional empty, which wantsPlatform treats as wanted; unknown
  // platform members are ignored.
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(typeError("platform", "an object"));
  ociPlatform p;
  for (const auto& m : v.get_object()) {
    base::Status st = base::Ok();
    if (m.key() == "os") st = readString(m.value(), "platform.os", p.OS);
    else if (m.key() == "architecture") st = readString(m.value(), "platform.architecture", p.Architecture);
    else if (m.key() == "variant") st = readString(m.value(), "platform.variant", p.Variant);
    if (!st) return st;
  }
  out = std::move(p);
  return base::Ok();
}

base::Status readDescriptor(const json::value& v, std::string_view member, ociDescriptor& d) {
  // Null is rejected here; callers that allow null handle it before calling.
  if (!v.is_object()) return base::Fail(typeError(member, "an object"));
  for (const auto& m : v.get_object()) {
    base::Status st = base::Ok();
    if (m.key() == "mediaType") {
      st = readString(m.value(), "mediaType", d.MediaType);
    } else if (m.key() == "digest") {
      st = readString(m.value(), "digest", d.Digest);
    } else if (m.key() == "urls") {
      st = readStrings(m.value(), "urls", d.URLs);
    } else if (m.key() == "platform") {
      st = readPlatform(m.value(), d.Platform);
    } else if (m.key() == "annotations" && !m.value().is_null()) {
      if (!m.value().is_object()) return base::Fail(typeError("annotations", "an object"));
      for (const auto& a : m.value().get_object()) {
        std::string s;
        if (auto sa = readString(a.value(), "annotations", s); !sa) return sa;
        d.Annotations[std::string(a.key())] = std::move(s);
      }
    }
    if (!st) return st;
  }
  return base::Ok();
}

base::Status readDescriptors(const json::value& v, std::string_view member, std::vector<ociDescriptor>& out) {
  if (!v.is_array()) return base::Fail(typeError(member, "a list"));
  for (const json::value& e : v.get_array()) {
    ociDescriptor d;
    // A null element becomes an empty descriptor whose empty digest later fails isImageDigest in
    // mirrorIndex or mirrorBlobs.
    if (e.is_null()) {
      out.push_back(std::move(d));
      continue;
    }
    if (auto st = readDescriptor(e, member, d); !st) return st;
    out.push_back(std::move(d));
  }
  return base::Ok();
}

}  // namespace

bool isImageDigest(std::string_view s) { return RE2::FullMatch(s, digestPattern()); }

base::Result<ociManifest> decodeOCIManifest(std::string_view body) {
  boost::system::error_code ec;
  json::value doc = json::parse(json::string_view(body.data(), body.size()), ec);
  // Malformed JSON fails with the parser's message.
  if (ec) return base::Fail(ec.message());
  if (!doc.is_object()) return base::Fail(typeError("the document", "an object"));
  ociManifest out;
  for (const auto& m : doc.get_object()) {
    const json::value& v = m.value();
    base::Status st = base::Ok();
    if (m.key() == "schemaVersion") {
      // Only a JSON integer is read; 2.0 or "2" fails, while null leaves SchemaVersion at 0.
      if (v.is_int64()) out.SchemaVersion = v.get_int64();
      else if (!v.is_null()) st = base::Fail(typeError("schemaVersion", "an integer"));
    } else if (m.key() == "mediaType") {
      st = readString(v, "mediaType", out.MediaType);
    } else if (m.key() == "manifests" && !v.is_null()) {
      // Emplaced before reading, so "manifests": [] yields a present, empty list and the document
      // is treated as an index.
      out.Manifests.emplace();
      st = readDescriptors(v, "manifests", *out.Manifests);
    } else if (m.key() == "config" && !v.is_null()) {
      out.Config.emplace();
      st = readDescriptor(v, "config", *out.Config);
    } else if (m.key() == "layers" && !v.is_null()) {
      st = readDescriptors(v, "layers", out.Layers);
    }
    if (!st) return base::Fail(st.error());
  }
  return out;
}

base::Result<Platform> ParsePlatform(std::string_view text) {
  // For example "linux/arm64/v8" gives linux, arm64 and v8; "linux" and "linux//v8" are invalid,
  // "a/b/c/d" fails the variant check, and "linux/arm64/" parses with an empty variant, which
  // matches any.
  auto invalid = [&] { return base::Failf("invalid platform {}, want os/architecture[/variant]", base::Quote(text)); };
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  Platform p;
  p.OS = std::string(text.substr(0, slash));
  std::string_view rest = text.substr(slash + 1);
  const size_t second = rest.find('/');
  p.Architecture = std::string(rest.substr(0, second));
  if (second != std::string_view::npos) {
    p.Variant = std::string(rest.substr(second + 1));
    if (p.Variant.find('/') != std::string::npos) return invalid();
  }
  if (p.OS.empty() || p.Architecture.empty()) return invalid();
  return p;
}

base::Result<normalizedImageRef> normalizeImageRef(std::string_view registry, std::string_view name,
                                                   const std::vector<std::string>& references,
                                                   std::string_view defaultRegistryURL) {
  normalizedImageRef out{std::string(registry), std::string(name), references};
  // Only the Docker Hub comparison is case-insensitive; any other registry keeps its case as
  // given.
  const std::string lower = base::ToLowerASCII(registry);
  if (std::find(std::begin(kDockerHubNames), std::end(kDockerHubNames), lower) != std::end(kDockerHubNames)) {
    out.registry = std::string(kDockerHubNames[0]);
  }
  // An empty registry counts as Docker Hub only when the default upstream is the Docker Hub
  // registry URL.
  const bool dockerHub = out.registry == kDockerHubNames[0] ||
                         (out.registry.empty() && defaultRegistryURL == kDockerHubRegistry);
  // For example "nginx" becomes "library/nginx"; the name is checked after the prefix is added.
  if (dockerHub && out.name.find('/') == std::string::npos) out.name = "library/" + out.name;
  if (!RE2::FullMatch(out.name, repositoryPattern())) return base::Failf("invalid repository name {}", base::Quote(out.name));
  if (out.references.empty()) return base::Fail("a tag or digest is required; mirroring all tags is not supported");
  for (const std::string& ref : out.references) {
    // Each reference must be a valid tag or a sha256 digest; the first bad one fails the whole
    // reference.
    if (!RE2::FullMatch(ref, tagPattern()) && !isImageDigest(ref)) {
      return base::Failf("invalid tag or digest {}", base::Quote(ref));
    }
  }
  return out;
}

}  // namespace tarnwick::handler
