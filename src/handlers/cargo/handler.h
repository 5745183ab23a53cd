#pragma once
// Cargo's sparse registry protocol under /cargo: the registry's config.json
// (which sends every crate download back here), one index file per crate
// (fetched through the metadata cache and filtered line by line by the
// denylist and the release cooldown), and the crate archives, cached as
// artifacts and verified against the checksum their index line declares.
//
// One handler serves every request at once and keeps no per-request state.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::handler {

class Proxy;

// The public registry's sparse index and its crate file host, asked when
// no upstream is configured.
inline constexpr std::string_view kDefaultCargoIndex = "https://index.crates.io";
inline constexpr std::string_view kDefaultCargoDownload = "https://static.crates.io/crates";

class CargoHandler {
 public:
  // Each URL loses one trailing "/"; an empty or blank upstream selects the
  // public default.
  CargoHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL, std::string_view indexURL,
               std::string_view downloadURL);

  net::Handler Routes();

  const std::string& indexURL() const { return indexURL_; }
  const std::string& downloadURL() const { return downloadURL_; }
  const std::string& proxyURL() const { return proxyURL_; }

  void handleConfig(net::ResponseWriter& w, net::Request& r);
  void handleIndex(net::ResponseWriter& w, net::Request& r);
  void handleDownload(net::ResponseWriter& w, net::Request& r);

 private:
  std::shared_ptr<Proxy> proxy_;
  std::string indexURL_;
  std::string downloadURL_;
  std::string proxyURL_;
};

std::shared_ptr<CargoHandler> NewCargoHandler(std::shared_ptr<Proxy> proxy, std::string_view baseURL,
                                              std::string_view indexURL, std::string_view downloadURL);

// The sparse-index path of a crate, from its lower-cased name: "1/a",
// "2/ab", "3/a/abc", "se/rd/serde". Never called with an empty name.
std::string buildIndexPath(std::string_view name);

// The config.json the proxy answers with: downloads come back through
// proxyURL, the registry has no web API.
std::string cargoConfigDocument(std::string_view proxyURL);

// What a line filter asks about one index line: whether the version (its
// "vers") with the given "pubtime" (zero when absent or unreadable) is
// withheld. A withheld line is dropped.
using cargoWithheldFunc = std::function<bool(std::string_view version, base::Time published)>;

// Filters an index file line by line into out: every line kept goes out as
// received followed by one "\n" (a "\r" before a line feed is dropped); a
// line that is not a JSON object with string "name" and "vers" members is
// dropped and logged. Returns the number of lines dropped as withheld.
size_t filterCargoIndex(std::string_view body, const cargoWithheldFunc& withheld, std::string& out,
                        const base::Logger& log);

}  // namespace tarnwick::handler
