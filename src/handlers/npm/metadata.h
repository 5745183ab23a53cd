#pragma once
// The npm metadata transform: turns an upstream packument (or a single
// version document) into the document the proxy serves, in one pass. It
// points tarball and attestation links at the proxy, drops versions that
// the release cooldown withholds or the denylist names (re-pointing
// "latest" when its version went), and merges pushed versions in. Only
// "time" and "dist-tags" are decoded; every other byte, each version object
// included apart from its two links, is copied as upstream wrote it.
//
// Pure functions of their arguments: safe to call from any number of tasks.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "config/cooldown.h"

namespace tarnwick::npm {

inline const base::Error ErrVersionBlocked = base::Error::New("package version blocked by denylist");
inline const base::Error ErrVersionMissing = base::Error::New("version not found");
inline const base::Error errInvalidMetadata = base::Error::New("npm metadata is not valid JSON");
inline const base::Error errNoVersionsObject = base::Error::New("npm metadata has no versions object");

// The release cooldown as this transform asks it; the handler passes the
// proxy's recording cooldown, so withheld versions expire cached rewrites.
class CooldownPolicy {
 public:
  virtual ~CooldownPolicy() = default;
  virtual bool Enabled() const = 0;
  virtual cooldown::Decision Evaluate(std::string_view ecosystem, std::string_view packageKey,
                                      base::Time published, base::Time now) const = 0;
};

// One pushed version to merge into a packument.
struct LocalVersion {
  std::string Version;
  std::string Entry;        // the whole version object as raw JSON, written unchanged
  std::string PublishedAt;  // RFC 3339, written into "time" unchanged
};

struct RewriteOptions {
  std::string ProxyURL;                   // public base URL, no trailing slash
  const CooldownPolicy* Cooldown = nullptr;  // none: no cooldown
  std::set<std::string, std::less<>> DeniedVersions;
  base::Time Now;                         // the cooldown is judged at this instant
  std::vector<LocalVersion> Local;        // merged in this order
  std::function<void(int)> OnTarballsRewritten;
  // Told of each withheld version with its "time" entry as the document had it.
  std::function<void(std::string_view version, std::string_view published)> OnCooldownFiltered;
  // When set, a packument is handed here in pieces as it is written (its
  // last piece included) and Document stays empty, so a large document is
  // never held whole beside its source. Sink may take the piece's bytes
  // (swapping in a buffer of its own) rather than copy them; whatever it
  // leaves is cleared and written on. A failure of Sink ends the rewrite.
  std::function<base::Status(std::string& piece)> Sink;
};

struct Rewritten {
  std::string Document;
  // The upstream versions kept, then the pushed ones; order carries no meaning.
  std::vector<std::string> Kept;
};

// Rewrites a packument or a version document for the package (full name,
// scope included). Any error leaves no output.
base::Result<Rewritten> Rewrite(std::string_view name, std::string_view doc, const RewriteOptions& opts);

// One version's document out of a packument, by version or dist-tag (a tag
// wins, and a tag the filters re-pointed resolves to its new target).
base::Result<std::string> Version(std::string_view name, std::string_view versionOrTag, std::string_view packument,
                                  const RewriteOptions& opts);

// Whether the document is an abbreviated install document: an object with
// "modified" and without "time".
bool Abbreviated(std::string_view doc);

// The proxy's link for a version's tarball; the upstream file name is kept
// when it names this version, else the conventional name is used.
std::string TarballURL(std::string_view proxyURL, std::string_view name, std::string_view version,
                       std::string_view upstreamTarball);
std::string AttestationsURL(std::string_view proxyURL, std::string_view name, std::string_view version);
// The version a tarball file name of the package carries, or empty.
std::string VersionFromFilename(std::string_view name, std::string_view filename);

}  // namespace tarnwick::npm
