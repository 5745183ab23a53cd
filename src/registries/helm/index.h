#pragma once
// A chart repository's index document ("index.yaml") decoded into records.
// The document is read through the shared libyaml event layer into a small
// tree whose aliases point at their anchored nodes instead of copying them;
// what aliases may add is counted against a fixed budget while the tree is
// built, so a document of nested aliases fails early instead of expanding
// into memory, and nesting is bounded so no reader of the tree recurses
// deeply.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/result.h"

namespace tarnwick::helm {

// Nodes that aliases may add to the document, counted with their subtrees.
inline constexpr uint64_t kMaxAliasExpansion = 1'000'000;
// Collections nested inside one another.
inline constexpr size_t kMaxDepth = 1000;

struct maintainerInfo {
  std::string Name, Email, URL;
};

struct dependencyInfo {
  std::string Name, Version, Repository, Condition;
  std::vector<std::string> Tags;
  bool Enabled = false;
  boost::json::array ImportValues;
  std::string Alias;
};

struct chartVersion {
  std::string Name, Home;
  std::vector<std::string> Sources;
  std::string Version, Description;
  std::vector<std::string> Keywords;
  std::vector<maintainerInfo> Maintainers;
  std::string Icon, APIVersion, Condition, Tags, AppVersion;
  bool Deprecated = false;
  std::map<std::string, std::string> Annotations;
  std::string KubeVersion;
  std::vector<dependencyInfo> Dependencies;
  std::string Type;
  std::vector<std::string> URLs;
  base::Time Created{};
  bool Removed = false;
  std::string Digest, Checksum;
  std::vector<std::string> resolvedURLs;  // filled by the client
};

struct indexFile {
  std::string APIVersion;
  base::Time Generated{};
  bool hasEntries = false;  // present and not null
  std::map<std::string, std::vector<chartVersion>, std::less<>> Entries;
  std::vector<std::string> PublicKeys;
  std::map<std::string, std::string> Annotations;
};

// The document decoded; unknown keys are ignored, a value of the wrong
// kind, a timestamp that is not one and malformed YAML fail. The caller
// checks "apiVersion" and "entries".
base::Result<indexFile> decodeIndex(std::string_view body);

// A YAML timestamp in the forms YAML allows: a date ("2002-12-14"), or a
// date and time separated by "T", "t" or blanks, with optional fractional
// seconds and an optional zone ("Z" or a numeric offset, blanks before it
// allowed); no zone means UTC.
base::Result<base::Time> parseTimestamp(std::string_view text);

// JSON forms of the records, as they go into metadata: empty members left
// out, but a dependency's name always written.
boost::json::object toJSON(const maintainerInfo& m);
boost::json::object toJSON(const dependencyInfo& d);

}  // namespace tarnwick::helm
