// Reading the configuration file. Both readers turn their document into one
// neutral tree, and a single walk over the record's fields lays that tree
// onto the defaults, so YAML and JSON accept the same keys in the same way:
// absent keys keep their defaults and unknown keys are ignored.
#include <yaml-cpp/yaml.h>


#include <boost/json.hpp>
#include <cstring>

#include "base/file.h"
#include "base/text.h"
#include "config/config.h"

namespace tarnwick::config {
namespace {

struct Node {
  enum class Kind { Null, Scalar, Bool, Number, Seq, Map };
  Kind kind = Kind::Null;
  std::string text;  // Scalar, Bool and Number
  bool boolean = false;
  std::vector<Node> items;                            // Seq
  std::vector<std::pair<std::string, Node>> members;  // Map, in document order
  int line = 0;                                       // 1-based, 0 when unknown

  const Node* member(std::string_view key) const {
    const Node* found = nullptr;
    for (const auto& [k, v] : members) {
      if (k == key) found = &v;  // the last of repeated keys wins
    }
    return found;
  }
};

std::string_view kindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Scalar: return "text";
    case Node::Kind::Bool: return "boolean";
    case Node::Kind::Number: return "number";
    case Node::Kind::Seq: return "list";
    case Node::Kind::Map: return "mapping";
  }
  return "value";
}

// ---- the record's fields, one list for both readers ----

template <class V> void fields(V& v, RetentionConfig& c) {
  v("default", c.Default);
  v("ecosystems", c.Ecosystems);
  v("packages", c.Packages);
  v("sweep_interval", c.SweepInterval);
}
template <class V> void fields(V& v, StorageConfig& c) {
  v("url", c.URL);
  v("path", c.Path);
  v("max_size", c.MaxSize);
  v("direct_serve", c.DirectServe);
  v("direct_serve_ttl", c.DirectServeTTL);
  v("direct_serve_base_url", c.DirectServeBaseURL);
  v("cache_artifacts", c.CacheArtifacts);
  v("retention", c.Retention);
}
template <class V> void fields(V& v, DatabaseConfig& c) {
  v("driver", c.Driver);
  v("path", c.Path);
  v("url", c.URL);
  v("hit_flush_interval", c.HitFlushInterval);
}
template <class V> void fields(V& v, LogConfig& c) {
  v("level", c.Level);
  v("format", c.Format);
}
template <class V> void fields(V& v, AccessLogConfig& c) { v("path", c.Path); }
template <class V> void fields(V& v, AuthConfig& c) {
  v("type", c.Type);
  v("token", c.Token);
  v("username", c.Username);
  v("password", c.Password);
  v("header_name", c.HeaderName);
  v("header_value", c.HeaderValue);
  v("region", c.Region);
}
template <class V> void fields(V& v, GitUpstream& c) {
  v("url", c.URL);
  v("repos", c.Repos);
}
template <class V> void fields(V& v, UpstreamConfig& c) {
  v("allow_private_hosts", c.AllowPrivateHosts);
  v("allow_loopback", c.AllowLoopback);
  v("npm", c.Npm);
  v("npm_full_metadata", c.NpmFullMetadata);
  v("npm_routes", c.NpmRoutes);
  v("cargo", c.Cargo);
  v("cargo_download", c.CargoDownload);
  v("gem", c.Gem);
  v("go", c.Go);
  v("go_sumdbs", c.GoSumDBs);
  v("go_sumdbs_offline", c.GoSumDBsOffline);
  v("go_vulndb", c.GoVulnDB);
  v("hex", c.Hex);
  v("hex_api", c.HexAPI);
  v("pub", c.Pub);
  v("pypi", c.PyPI);
  v("pypi_download", c.PyPIDownload);
  v("maven", c.Maven);
  v("maven_repositories", c.MavenRepositories);
  v("gradle_plugin_portal", c.GradlePluginPortal);
  v("nuget", c.NuGet);
  v("nuget_search", c.NuGetSearch);
  v("composer", c.Composer);
  v("composer_repository", c.ComposerRepository);
  v("composer_routes", c.ComposerRoutes);
  v("conan", c.Conan);
  v("chef", c.Chef);
  v("conda", c.Conda);
  v("cran", c.CRAN);
  v("julia", c.Julia);
  v("oci_default", c.OCIDefault);
  v("swift", c.Swift);
  v("debian", c.Debian);
  v("debian_repositories", c.DebianRepositories);
  v("rpm", c.RPM);
  v("homebrew_api", c.HomebrewAPI);
  v("homebrew_artifact", c.HomebrewArtifact);
  v("helm", c.Helm);
  v("apk", c.APK);
  v("arch", c.Arch);
  v("freebsd", c.FreeBSD);
  v("oci", c.OCI);
  v("oci_mirrors", c.OCIMirrors);
  v("generic", c.Generic);
  v("generic_artifacts", c.GenericArtifacts);
  v("generic_paths", c.GenericPaths);
  v("git", c.Git);
  v("auth", c.Auth);
}
template <class V> void fields(V& v, CooldownConfig& c) {
  v("default", c.Default);
  v("ecosystems", c.Ecosystems);
  v("packages", c.Packages);
  v("package_patterns", c.PackagePatterns);
}
template <class V> void fields(V& v, DenylistConfig& c) { v("packages", c.Packages); }
template <class V> void fields(V& v, ScannerConfig& c) {
  v("name", c.Name);
  v("url", c.URL);
  v("mode", c.Mode);
  v("ecosystems", c.Ecosystems);
  v("headers", c.Headers);
}
template <class V> void fields(V& v, ScanningConfig& c) {
  v("enabled", c.Enabled);
  v("fail_open", c.FailOpen);
  v("timeout", c.Timeout);
  v("signing_key", c.SigningKey);
  v("fetch_base_url", c.FetchBaseURL);
  v("scanners", c.Scanners);
}
template <class V> void fields(V& v, MirrorSchedule& c) {
  v("images", c.Images);
  v("interval", c.Interval);
  v("platforms", c.Platforms);
}
template <class V> void fields(V& v, MirrorConfig& c) { v("schedules", c.Schedules); }
template <class V> void fields(V& v, HostedConfig& c) {
  v("enabled", c.Enabled);
  v("token", c.Token);
  v("max_upload_size", c.MaxUploadSize);
  v("npm_scopes", c.NpmScopes);
  v("composer_vendors", c.ComposerVendors);
}
template <class V> void fields(V& v, GradleBuildCacheConfig& c) {
  v("read_only", c.ReadOnly);
  v("max_upload_size", c.MaxUploadSize);
  v("max_age", c.MaxAge);
  v("max_size", c.MaxSize);
  v("sweep_interval", c.SweepInterval);
}
template <class V> void fields(V& v, GradleConfig& c) { v("build_cache", c.BuildCache); }
template <class V> void fields(V& v, HealthConfig& c) { v("storage_probe_interval", c.StorageProbeInterval); }
template <class V> void fields(V& v, GitConfig& c) {
  v("cache_dir", c.CacheDir);
  v("max_size", c.MaxSize);
  v("max_repo_size", c.MaxRepoSize);
  v("refresh_wait", c.RefreshWait);
  v("stale_max_age", c.StaleMaxAge);
}
template <class V> void fields(V& v, Config& c) {
  v("listen", c.Listen);
  v("base_url", c.BaseURL);
  v("ui_base_url", c.UIBaseURL);
  v("trust_forwarded_for", c.TrustForwardedFor);
  v("ui_request_sources", c.UIRequestSources);
  v("ui_failure_details", c.UIFailureDetails);
  v("storage", c.Storage);
  v("database", c.Database);
  v("log", c.Log);
  v("access_log", c.AccessLog);
  v("upstream", c.Upstream);
  v("cooldown", c.Cooldown);
  v("denylist", c.Denylist);
  v("scanning", c.Scanning);
  v("cache_metadata", c.CacheMetadata);
  v("metadata_ttl", c.MetadataTTL);
  v("metadata_max_size", c.MetadataMaxSize);
  v("artifact_max_size", c.ArtifactMaxSize);
  v("metadata_rewrite_cache_size", c.MetadataRewriteCacheSize);
  v("http_timeout", c.HTTPTimeout);
  v("write_timeout", c.WriteTimeout);
  v("artifact_timeout", c.ArtifactTimeout);
  v("mirror_api", c.MirrorAPI);
  v("mirror", c.Mirror);
  v("cache_delete", c.CacheDelete);
  v("hosted", c.Hosted);
  v("gradle", c.Gradle);
  v("health", c.Health);
  v("git", c.Git);
}

// ---- laying a tree onto the record ----

class Decoder {
 public:
  explicit Decoder(bool yaml) : yaml_(yaml) {}

  base::Status decodeRoot(const Node& n, Config& c) { return decodeRecord(n, "", c); }

 private:
  // Error texts name the key and the kinds, never the value: a value may be
  // a secret.
  base::Error typeError(const Node& n, const std::string& path, std::string_view want) const {
    std::string msg;
    if (yaml_ && n.line > 0) msg = fmt::format("line {}: ", n.line);
    msg += fmt::format("{}: cannot read a {} as {}", path.empty() ? "document" : path, kindName(n.kind), want);
    return base::Error::New(std::move(msg));
  }

  static std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  struct Visitor {
    Decoder* d;
    const Node* node;
    const std::string* path;
    base::Status st;
    template <class F>
    void operator()(std::string_view key, F& field) {
      if (!st) return;
      const Node* child = node->member(key);
      if (!child) return;
      st = d->decode(*child, join(*path, key), field);
    }
  };

  template <class T>
  base::Status decodeRecord(const Node& n, const std::string& path, T& out) {
    if (n.kind == Node::Kind::Null) return base::Ok();
    if (n.kind != Node::Kind::Map) return base::Fail(typeError(n, path, "a mapping"));
    Visitor v{this, &n, &path, base::Ok()};
    fields(v, out);
    return v.st;
  }

  base::Status decode(const Node& n, const std::string& path, std::string& out) {
    if (n.kind == Node::Kind::Null) return base::Ok();
    // YAML writes every scalar as text, so 5 or true fill a text key too.
    if (n.kind == Node::Kind::Scalar || (yaml_ && (n.kind == Node::Kind::Bool || n.kind == Node::Kind::Number))) {
      out = n.text;
      return base::Ok();
    }
    return base::Fail(typeError(n, path, "text"));
  }

  base::Status decode(const Node& n, const std::string& path, bool& out) {
    if (n.kind == Node::Kind::Null) return base::Ok();
    if (n.kind == Node::Kind::Bool) {
      out = n.boolean;
      return base::Ok();
    }
    return base::Fail(typeError(n, path, "a boolean"));
  }

  // A Git upstream is either its URL alone or a record with url and repos.
  base::Status decode(const Node& n, const std::string& path, GitUpstream& out) {
    if (n.kind == Node::Kind::Scalar || (yaml_ && (n.kind == Node::Kind::Bool || n.kind == Node::Kind::Number))) {
      out = GitUpstream{n.text, {}};
      return base::Ok();
    }
    return decodeRecord(n, path, out);
  }

  template <class T>
    requires(!std::is_same_v<T, std::string> && !std::is_same_v<T, bool> && !std::is_same_v<T, GitUpstream>)
  base::Status decode(const Node& n, const std::string& path, T& out) {
    return decodeRecord(n, path, out);
  }

  template <class T>
  base::Status decode(const Node& n, const std::string& path, std::vector<T>& out) {
    if (n.kind == Node::Kind::Null) {
      out.clear();
      return base::Ok();
    }
    if (n.kind != Node::Kind::Seq) return base::Fail(typeError(n, path, "a list"));
    std::vector<T> items(n.items.size());
    for (size_t i = 0; i < n.items.size(); ++i) {
      if (auto st = decode(n.items[i], fmt::format("{}[{}]", path, i), items[i]); !st) return st;
    }
    out = std::move(items);
    return base::Ok();
  }

  template <class T>
  base::Status decode(const Node& n, const std::string& path, std::map<std::string, T>& out) {
    if (n.kind == Node::Kind::Null) {
      out.clear();
      return base::Ok();
    }
    if (n.kind != Node::Kind::Map) return base::Fail(typeError(n, path, "a mapping"));
    for (const auto& [k, v] : n.members) {
      T value{};
      if (auto it = out.find(k); it != out.end()) value = it->second;
      if (auto st = decode(v, join(path, k), value); !st) return st;
      out[k] = std::move(value);
    }
    return base::Ok();
  }

  bool yaml_;
};

// ---- YAML ----

Node fromYAML(const YAML::Node& y) {
  Node n;
  n.line = y.Mark().line >= 0 ? y.Mark().line + 1 : 0;
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      n.kind = Node::Kind::Null;
      break;
    case YAML::NodeType::Scalar: {
      n.kind = Node::Kind::Scalar;
      n.text = y.Scalar();
      // Plain words that read as booleans fill boolean keys; quoted ones
      // stay text.
      bool b = false;
      if (y.Tag() != "!" && YAML::convert<bool>::decode(y, b)) {
        n.kind = Node::Kind::Bool;
        n.boolean = b;
      }
      break;
    }
    case YAML::NodeType::Sequence:
      n.kind = Node::Kind::Seq;
      for (const YAML::Node& item : y) n.items.push_back(fromYAML(item));
      break;
    case YAML::NodeType::Map:
      n.kind = Node::Kind::Map;
      for (const auto& kv : y) {
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
        n.members.emplace_back(std::move(key), fromYAML(kv.second));
      }
      break;
  }
  return n;
}

base::Status decodeYAML(const std::string& data, Config& c) {
  Node root;
  try {
    root = fromYAML(YAML::Load(data));
  } catch (const YAML::Exception& e) {
    // The mark and the reason only: yaml-cpp's full text can quote the line.
    return base::Fail(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  return Decoder(true).decodeRoot(root, c);
}

// ---- JSON ----

Node fromJSON(const boost::json::value& j) {
  Node n;
  switch (j.kind()) {
    case boost::json::kind::null:
      n.kind = Node::Kind::Null;
      break;
    case boost::json::kind::bool_:
      n.kind = Node::Kind::Bool;
      n.boolean = j.get_bool();
      n.text = n.boolean ? "true" : "false";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      n.kind = Node::Kind::Number;
      n.text = boost::json::serialize(j);
      break;
    case boost::json::kind::string:
      n.kind = Node::Kind::Scalar;
      n.text = std::string(j.get_string());
      break;
    case boost::json::kind::array:
      n.kind = Node::Kind::Seq;
      for (const auto& item : j.get_array()) n.items.push_back(fromJSON(item));
      break;
    case boost::json::kind::object:
      n.kind = Node::Kind::Map;
      for (const auto& kv : j.get_object()) n.members.emplace_back(std::string(kv.key()), fromJSON(kv.value()));
      break;
  }
  return n;
}

base::Status decodeJSON(const std::string& data, Config& c) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(data, ec);
  if (ec) return base::Fail(ec.message());
  return Decoder(false).decodeRoot(fromJSON(v), c);
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error(), "reading config file");

  Config c = Default();
  std::string ext;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = base::ToLowerASCII(path.substr(dot));

  if (ext == ".yml" || ext == ".yaml") {
    if (auto st = decodeYAML(*data, c); !st) return base::Fail(st.error(), "parsing YAML config");
  } else if (ext == ".json") {
    if (auto st = decodeJSON(*data, c); !st) return base::Fail(st.error(), "parsing JSON config");
  } else if (!decodeYAML(*data, c)) {
    if (auto st = decodeJSON(*data, c); !st) return base::Fail(st.error(), "parsing config (tried YAML and JSON)");
  }
  return c;
}

}  // namespace tarnwick::config
