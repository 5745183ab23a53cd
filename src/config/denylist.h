#pragma once
// The denylist: exact package versions that are never served, whatever the
// upstream offers. Entries are filed under their package's policy key, so
// every spelling of one package (case, separators, registry forms) meets the
// same entry. A policy with no entries denies nothing.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::denylist {

class Policy {
 public:
  // Checks and files every entry; the first invalid one fails. An empty
  // list gives an empty policy.
  static base::Result<Policy> New(const std::vector<std::string>& packages);

  // Whether the versioned package URL is denied. Text that is not a package
  // URL is not denied.
  bool Denied(std::string_view purl) const;
  // The denied versions of the package (the URL's version is ignored);
  // empty when none.
  std::set<std::string> Versions(std::string_view purl) const;

  bool Empty() const { return keys_.empty(); }

 private:
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> keys_;
};

}  // namespace tarnwick::denylist
