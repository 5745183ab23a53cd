#pragma once
// Retention: cached artifacts nobody has fetched for a configured time are
// removed. Each protocol handler declares at start, in the process's one
// Registry, that its ecosystem supports retention, under which spellings its
// packages are stored, and how an operator's package URL becomes the key
// its packages are stored under. Rules are the resolved periods.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::purl {
struct PURL;
}

namespace tarnwick::retention {

// The retention keys, in the order messages list them.
inline constexpr std::string_view kKeys[] = {
    "alpine", "cargo", "composer", "conan", "conda",  "cran",  "deb", "freebsd", "gem", "generic", "golang",
    "helm",   "hex",   "julia",    "maven", "npm",    "nuget", "oci", "pub",     "pypi", "rpm",    "swift",
};
bool IsKey(std::string_view key);

// A version-less package URL to the key its ecosystem stores it under;
// none when the URL is not in that stored form.
using CanonicalFunc = std::function<std::optional<std::string>(const purl::PURL&)>;
// Whether a rule for this URL can only be matched later, against the stored
// packages.
using SourceFunc = std::function<bool(const purl::PURL&)>;

struct Spec {
  std::string Key;
  std::vector<std::string> ExtraDBEcosystems;
  CanonicalFunc CanonicalPackage;  // may be empty
  SourceFunc SourcePackage;        // may be empty
};

class Registry {
 public:
  // Adds a registration; refuses an unknown key, a key registered twice and
  // a stored spelling already claimed by another key, before changing
  // anything.
  base::Status Register(Spec spec);
  // Register for the program's initialisation: misuse is a programming
  // error, so the message goes to standard error and the process ends.
  void MustRegister(Spec spec);

  std::optional<Spec> Lookup(std::string_view key) const;
  std::vector<std::string> Keys() const;
  std::optional<std::string> KeyForDBEcosystem(std::string_view spelling) const;
  // The first registered key (in sorted order) whose function answers.
  std::optional<std::string> Canonical(const purl::PURL& p) const;
  std::optional<std::string> Source(const purl::PURL& p) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Spec, std::less<>> specs_;
  std::map<std::string, std::string, std::less<>> spellings_;
};

// The process's registry, which handlers fill while the program starts.
Registry& DefaultRegistry();

// The package URL's own key when it is the ecosystem's stored form: same
// type, and the ecosystem's identity text equal to the URL's plain text.
CanonicalFunc DefaultCanonical(std::string_view key);

// The stored spellings of a registration: its key, the key's package URL
// type, that type's ecosystem word and the extras, sorted and unique.
std::vector<std::string> dbEcosystems(const Spec& spec);

// Resolved periods. A period of 0 keeps artifacts for ever at that level.
// Copies share their maps, so a resolution through one copy is seen by all.
struct Rules {
  base::Duration Default{};
  std::shared_ptr<std::map<std::string, base::Duration, std::less<>>> Ecosystems =
      std::make_shared<std::map<std::string, base::Duration, std::less<>>>();
  std::shared_ptr<std::map<std::string, base::Duration, std::less<>>> Packages =
      std::make_shared<std::map<std::string, base::Duration, std::less<>>>();
  // Retention key -> rule text as written -> period, waiting to be resolved.
  std::shared_ptr<std::map<std::string, std::map<std::string, base::Duration>, std::less<>>> Sources =
      std::make_shared<std::map<std::string, std::map<std::string, base::Duration>, std::less<>>>();

  bool Pending(std::string_view key) const;
  base::Status Resolve(std::string_view key, std::string_view rule, const std::vector<std::string>& packageKeys);
  base::Duration For(std::string_view key, std::string_view packageURL) const;
  base::Duration MinPositive() const;
};

}  // namespace tarnwick::retention
