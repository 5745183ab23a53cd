#pragma once
// The upstream section: one base URL per ecosystem, named extra upstreams,
// package routes, generic file upstreams with their path and artifact
// patterns, Git upstreams, OCI mirror hosts and credentials keyed by URL
// prefix. Credentials are matched per outgoing request, so everything here
// is read-only and safe to call from any number of request tasks.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/url.h"

namespace re2 {
class RE2;
}

namespace tarnwick::config {

// One credential. Secret fields may hold $NAME or ${NAME}, expanded from the
// environment each time a header is built.
struct AuthConfig {
  std::string Type;         // type: basic, bearer, header or ecr (any case)
  std::string Token;        // token
  std::string Username;     // username
  std::string Password;     // password
  std::string HeaderName;   // header_name
  std::string HeaderValue;  // header_value
  std::string Region;       // region

  // The header this credential adds; an empty name means none.
  std::pair<std::string, std::string> Header() const;
};

// A Git upstream: its URL and, optionally, the repository patterns it serves.
// Written either as a plain URL text or as a record with url and repos.
struct GitUpstream {
  std::string URL;                 // url
  std::vector<std::string> Repos;  // repos

  bool AllowsRepo(std::string_view repo) const;
};

struct UpstreamConfig {
  std::vector<std::string> AllowPrivateHosts;  // allow_private_hosts
  bool AllowLoopback = false;                  // allow_loopback
  std::string Npm;                             // npm
  bool NpmFullMetadata = false;                // npm_full_metadata
  std::map<std::string, std::string> NpmRoutes;  // npm_routes
  std::string Cargo;                           // cargo
  std::string CargoDownload;                   // cargo_download
  std::string Gem;                             // gem
  std::string Go;                              // go
  std::map<std::string, std::string> GoSumDBs;  // go_sumdbs
  bool GoSumDBsOffline = false;                // go_sumdbs_offline
  std::string GoVulnDB;                        // go_vulndb
  std::string Hex;                             // hex
  std::string HexAPI;                          // hex_api
  std::string Pub;                             // pub
  std::string PyPI;                            // pypi
  std::string PyPIDownload;                    // pypi_download
  std::string Maven;                           // maven
  std::map<std::string, std::string> MavenRepositories;  // maven_repositories
  std::vector<std::string> MavenWithoutChecksums;        // maven_without_checksums
  std::string GradlePluginPortal;              // gradle_plugin_portal
  std::string NuGet;                           // nuget
  std::string NuGetSearch;                     // nuget_search
  std::string Composer;                        // composer
  std::string ComposerRepository;              // composer_repository
  std::map<std::string, std::string> ComposerRoutes;  // composer_routes
  std::string Conan;                           // conan
  std::string Chef;                            // chef
  std::string Conda;                           // conda
  std::string CRAN;                            // cran
  std::string Julia;                           // julia
  std::string OCIDefault;                      // oci_default
  std::string Swift;                           // swift
  std::string Debian;                          // debian
  std::map<std::string, std::string> DebianRepositories;  // debian_repositories
  std::string RPM;                             // rpm
  std::string HomebrewAPI;                     // homebrew_api
  std::string HomebrewArtifact;                // homebrew_artifact
  std::map<std::string, std::string> Helm;     // helm
  std::map<std::string, std::string> APK;      // apk
  std::map<std::string, std::string> Arch;     // arch
  std::map<std::string, std::string> FreeBSD;  // freebsd
  std::map<std::string, std::string> OCI;      // oci
  std::map<std::string, std::vector<std::string>> OCIMirrors;  // oci_mirrors
  std::map<std::string, std::string> Generic;  // generic
  std::map<std::string, std::vector<std::string>> GenericArtifacts;  // generic_artifacts
  std::map<std::string, std::vector<std::string>> GenericPaths;      // generic_paths
  std::map<std::string, GitUpstream> Git;      // git
  std::map<std::string, AuthConfig> Auth;      // auth

  // The credential whose prefix covers the request URL (the longest prefix
  // text wins), as a copy; none when no prefix covers it.
  std::optional<AuthConfig> AuthForURL(std::string_view requestURL) const;
  // Whether some credential prefix lies within the URL or contains it.
  bool HasAuthWithin(std::string_view url) const;

  base::Status Validate() const;
};

// Whether a segment of the path (or of its percent-decoded form) is "." or
// "..", with backslashes read as "/" and ";" parameters ignored.
bool HasDotSegment(std::string_view path);

// The gate of a generic upstream: every path when there are no patterns,
// otherwise only paths without "%", "?", "#" or "\" that a pattern matches.
bool GenericPathAllowed(const std::vector<std::string>& patterns, std::string_view path);

// Compiles an artifact pattern anchored at both ends; it must have the named
// groups "version" and "file".
base::Result<std::shared_ptr<const re2::RE2>> CompileGenericArtifactPattern(std::string_view pattern);

// The building blocks of credential matching and URL checks, exposed for
// their own tests.
inline const base::Error ErrInvalidAuthURL = base::Error::New("invalid authentication URL");
base::Result<base::URL> parseAuthURL(std::string_view text);
bool authURLMatches(const base::URL& prefix, const base::URL& request);
std::string authURLPort(const base::URL& u);
// One path pattern, optionally ending in "/**", against a slash-separated text.
bool matchRepoPattern(std::string_view pattern, std::string_view text);
base::Status validateAbsoluteURL(std::string_view field, std::string_view text);
// An absolute URL whose scheme is http or https: every upstream is reached
// over HTTP, and another scheme would only fail later, request by request.
base::Status validateUpstreamURL(std::string_view field, std::string_view text);
std::string ociMirrorHostKey(std::string_view host);
// "host:port" or "[v6]:port" split as Go's net.SplitHostPort does; false when
// the text has no port or stray brackets.
bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port);
base::Status validateMavenRepositoryName(std::string_view name);

}  // namespace tarnwick::config
