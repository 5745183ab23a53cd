#pragma once
// The RubyGems registry protocol under /gem: gem archives (cached, verified
// against the checksum the compact index declares), the compact index
// ("versions" and one "info/<name>" file per gem, the latter filtered while
// a release cooldown or the denylist withholds versions of the gem), the
// full index files, and the API endpoints relayed as they are.
//
// Compact index answers carry the validators Bundler checks: an ETag that
// is the quoted MD5 of the body as served, Repr-Digest and Digest with its
// SHA-256, and byte ranges for Bundler's append-only updates.
//
// One handler serves every request at once and keeps no per-request state.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "core/metadata/cooldown_hooks.h"
#include "core/metadata/metadata.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// The public registry, asked when no upstream is configured.
inline constexpr std::string_view kDefaultGemUpstream = "https://rubygems.org";

class GemHandler {
 public:
  GemHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view upstreamURL);

  net::Handler Routes();

  const std::string& upstreamURL() const { return upstreamURL_; }
  const std::string& proxyURL() const { return proxyURL_; }

  void handleDownload(net::ResponseWriter& w, net::Request& r);
  void handleCompactIndex(net::ResponseWriter& w, net::Request& r);
  void handleVersions(net::ResponseWriter& w, net::Request& r);
  void proxyCached(net::ResponseWriter& w, net::Request& r);
  void proxyUpstream(net::ResponseWriter& w, net::Request& r);

 private:
  // Answers a compact index file: doc filtered by withheld (none: as it
  // is), the result shared through the rewrite cache under digest.
  void serveCompact(net::ResponseWriter& w, net::Request& r, std::string_view key, const metadataResult& doc,
                    std::string_view digest, const std::function<bool(std::string_view version)>& withheld,
                    bool stale);

  std::shared_ptr<Proxy> proxy_;
  std::string upstreamURL_;
  std::string proxyURL_;
};

std::shared_ptr<GemHandler> NewGemHandlerWithUpstream(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                                      std::string_view upstreamURL);

// (name, version) of a gem file name; the version keeps a platform suffix
// ("nokogiri-1.16.0-x86_64-linux.gem" gives nokogiri, 1.16.0-x86_64-linux).
// Both empty when the name cannot be read.
std::pair<std::string, std::string> parseGemFilename(std::string_view filename);

// The version token of a compact index line: the text before its first
// space (the whole line when it has none or begins with one).
std::string_view gemVersionToken(std::string_view line);

// Filters a compact index info file: the "---" header and empty lines
// stay, a line whose version token is withheld goes (logged), every line
// kept is written followed by "\n". The tokens kept come back in order.
std::vector<std::string> filterGemInfo(std::string_view body, std::string_view gem,
                                       const std::function<bool(std::string_view version)>& withheld,
                                       std::string& out, const base::Logger& log);

// The version tokens of an info file, header and empty lines left out.
std::vector<std::string> gemInfoVersions(std::string_view body);

// The publish times of the versions API document (a JSON array of
// {"number", "platform", "created_at"}), keyed like compact index tokens.
base::Result<publishTimes> parseGemVersions(std::string_view body);

// The "sha256:<hex>" the info line of version declares ("checksum:<hex>"
// after the "|"); empty when it declares none.
std::string gemInfoChecksum(std::string_view info, std::string_view version);

}  // namespace tarnwick::handler
