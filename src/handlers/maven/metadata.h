#pragma once
// maven-metadata.xml as the release cooldown edits it: the offsets of the
// elements that list versions and name the latest and release, so that
// withheld versions can be cut out of the bytes as they stand, without
// writing the document anew.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::handler::maven {

// One element of interest: its trimmed text and its byte range, from the
// "<" of its start tag to just after its end tag.
struct element {
  std::string value;
  size_t start = 0;
  size_t end = 0;
};

struct document {
  std::vector<element> versions;  // metadata/versioning/versions/version, in document order
  std::optional<element> latest;
  std::optional<element> release;
  std::string lastUpdated;  // empty when absent
};

// Reads the document's bytes as they are, whatever character set it
// declares; a document that is not well-formed XML is an error.
base::Result<document> parseMetadata(std::string_view doc);

// The document without the hidden versions, latest and release pointed at
// the last kept versions (release skipping snapshots) or removed when none
// is left. Every other byte stays as it was.
std::string without(const document& d, std::string_view doc, const std::set<std::string>& hidden);

// Where removing an element that starts at offset begins: before its line
// break and indentation when it stands alone on its line.
size_t lineStart(std::string_view doc, size_t offset);

}  // namespace tarnwick::handler::maven
