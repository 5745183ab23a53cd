#pragma once
// A scanner reached over HTTP: the scan request is POSTed as JSON and the
// verdict comes back as JSON.
#include <map>
#include <memory>
#include <string>

#include "core/scanner/scanner.h"
#include "net/client.h"

namespace tarnwick::scanner {

class HTTPScanner final : public Scanner {
 public:
  // headers are sent with every request, already expanded; each replaces
  // any earlier value of its name, Content-Type included.
  HTTPScanner(std::string name, std::string url, std::map<std::string, std::string> headers);

  std::string_view Name() const override { return name_; }
  base::Result<scanner::Result> Scan(const base::Context& ctx, const Request& req) override;

 private:
  std::string name_;
  std::string url_;
  std::map<std::string, std::string> headers_;
  // No time-out of its own (the group's deadline bounds every call), no
  // retries, and no private-address guard: scanners often live on internal
  // addresses.
  net::Client client_;
};

std::shared_ptr<HTTPScanner> NewHTTPScanner(std::string name, std::string url,
                                            std::map<std::string, std::string> headers);

// The JSON body of a scan request: every member always written, in a fixed
// order.
std::string EncodeRequest(const Request& req);

// Reads a verdict from the first JSON value of body; member names match
// without regard to letter case and a missing "allowed" reads as false.
base::Result<scanner::Result> DecodeVerdict(std::string_view body);

}  // namespace tarnwick::scanner
