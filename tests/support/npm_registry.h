#pragma once
// Packuments served as the public npm registry serves them, on a loopback
// Upstream: the abbreviated install document (no "time", with "modified",
// only the version fields an installer reads) to a client whose Accept asks
// for "application/vnd.npm.install-v1+json", the full document otherwise;
// gzip when the client accepts it; an entity tag per form and 304 to a
// matching If-None-Match.
#include <string>
#include <string_view>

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

}  // namespace testsupport
