#pragma once
// Packuments served as the public npm registry serves them, on a loopback
// Upstream: the abbreviated install document (no "time", with "modified",
// only the version fields an installer reads) to a client whose Accept asks
// for "application/vnd.npm.install-v1+json", the full document otherwise;
// gzip when the client accepts it; an entity tag per form and 304 to a
// matching If-None-Match.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "support/upstream.h"

namespace testsupport {

// The abbreviated install document of a full packument (JSON text).
std::string AbbreviatePackument(std::string_view full);

struct PackumentOptions {
  // One entity tag for both forms, naming the document's revision rather
  // than the representation, as a registry served straight from its
  // document database tags it.
  bool revisionETag = false;
};

// Serves the full packument (JSON text) at path with the registry's content
// negotiation. Replaces whatever path served before.
void ServePackument(Upstream& up, std::string_view path, std::string full, PackumentOptions opts = {});

// One published version of a package.
struct NPMRelease {
  std::string name, version;
  boost::json::object dependencies;
  std::string published = "2020-01-01T00:00:00.000Z";  // RFC 3339
  std::string tarball;  // served as the version's tarball when not empty
};

// Serves the packument of releases (all of one package, latest its
// "latest" tag) and their tarballs: real gzipped tars of a package.json,
// made with tar below workDir, at "/<name>/-/<own name>-<version>.tgz".
void PublishNPM(Upstream& up, const std::filesystem::path& workDir, const std::vector<NPMRelease>& releases,
                std::string_view latest);

}  // namespace testsupport
