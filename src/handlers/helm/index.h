#pragma once
// Reading and rewriting a Helm repository's index.yaml.
//
// The rewrite works on the bytes the repository published: the document is
// read as a stream of parser events whose positions say where each node
// sits, and only three kinds of change are written over the original:
//  - a chart URL is replaced by a double-quoted scalar;
//  - a withheld or malformed release is cut out with its "-" line (block
//    style) or with its comma (flow style);
//  - a chart whose every release was cut gets "[]", since an emptied block
//    sequence would read back as null.
// Every other byte (key order, comments, quoting, folded text, line ends)
// stays as it was, so operators diffing the proxied index against the
// upstream one see only the changes that matter.
//
// Nothing here touches the network or the cache: the handler passes the
// cooldown, the chart route and the OCI rewrite in as functions.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/url.h"

namespace tarnwick::handler {

// One entry of a release's "urls" as the index wrote it.
struct helmURLScalar {
  bool scalar = false;  // anything else makes the release malformed
  std::string text;
  size_t start = 0;  // byte span of the scalar itself (properties excluded)
  size_t end = 0;
};

// One element of a chart's release sequence, as far as the handler reads it.
// Texts of non-scalar values are empty, as a tree decoder gives them.
struct helmIndexRelease {
  bool mapping = false;
  std::optional<std::string> digest;
  std::optional<std::string> created;
  std::string version;
  bool hasURLs = false;
  bool urlsSequence = false;
  std::vector<helmURLScalar> urls;
  size_t start = 0;  // the node, properties included
  size_t end = 0;    // just after its last content byte
  std::vector<std::string> anchors;  // defined anywhere inside it
};

// One key of "entries" with its release sequence.
struct helmIndexChart {
  std::string name;
  size_t keyColumn = 0;  // bytes from the start of the key's line
  bool flow = false;     // "[...]" rather than "-" lines
  size_t seqStart = 0;   // where the sequence node begins (properties included)
  std::vector<helmIndexRelease> releases;
};

struct helmIndexVisitor {
  // Called once per chart, in document order, after its sequence was read.
  std::function<base::Status(helmIndexChart&)> chart;
  // Called for every alias in the document, in order.
  std::function<base::Status(std::string_view name)> alias;
};

// Walks the index: the document must be a mapping with an "entries" mapping
// whose values are sequences. Errors read "parsing Helm index: …", "helm
// index must be a mapping", "helm index has no entries mapping" and "chart
// %q releases must be a sequence".
base::Status walkHelmIndex(std::string_view body, const helmIndexVisitor& visit);

// One URL of a release, checked and resolved.
struct helmChartDownload {
  std::string url;       // resolved absolute URL, or the OCI reference as written
  std::string filename;  // last path segment; empty for OCI
  bool oci = false;
};

struct helmParsedRelease {
  base::Time created{};  // zero: no creation time
  std::string digest;    // 64 lower-case hex digits
  std::vector<helmChartDownload> downloads;
};

// The lower-case hex of a "sha256:" digest (prefix optional, any case).
std::optional<std::string> normalizeHelmDigest(std::string_view text);
// A release's digest, creation time and downloads, or why it is malformed.
// Relative URLs resolve against the repository's index location.
class helmReleaseParser {
 public:
  explicit helmReleaseParser(std::string_view repositoryURL);
  base::Result<helmParsedRelease> parse(std::string_view chart, const helmIndexRelease& release) const;

 private:
  base::Result<base::URL> location_;
};
base::Result<helmParsedRelease> parseChartRelease(std::string_view chart, std::string_view repositoryURL,
                                                  const helmIndexRelease& release);
base::Result<helmChartDownload> parseHelmChartDownload(std::string_view chart, const base::URL& indexLocation,
                                                       const helmURLScalar& node);

struct helmRewriteHooks {
  // Whether a release is withheld; never asked for a zero time.
  std::function<bool(std::string_view chart, base::Time created)> onCooldown;
  // The chart route URL of an HTTP(S) download.
  std::function<std::string(std::string_view digest, std::string_view filename)> chartURL;
  // What an OCI reference becomes (the reference itself to leave it).
  std::function<std::string(std::string_view reference)> ociURL;
  // A release left out because it is malformed.
  std::function<void(std::string_view chart, const base::Error& err)> malformed;
};

// One change to the published bytes: [start, end) became text.
struct helmIndexEdit {
  size_t start = 0, end = 0;
  std::string text;
};

struct helmRewrite {
  std::string body;
  std::vector<std::string> kept;  // chart "@" digest, in document order
  // What changed, in order; with keepEdits only (tests check that every
  // other byte passed through).
  std::vector<helmIndexEdit> edits;
};

// The index with withheld and malformed releases cut and every kept URL
// pointed through the hooks.
base::Result<helmRewrite> rewriteHelmIndex(std::string_view body, std::string_view repositoryURL,
                                           const helmRewriteHooks& hooks, bool keepEdits = false);

}  // namespace tarnwick::handler
