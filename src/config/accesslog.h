#pragma once
// The access log: a file of JSON lines, one for every request a client sends
// to the proxy ("request") and one for every request the proxy sends
// upstream ("upstream"). Lines are written whole under one lock, so
// concurrent requests never interleave.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/url.h"

namespace tarnwick::accesslog {

struct Entry {
  base::Time Time;  // left zero, Write stamps the current UTC time
  std::string Event;                     // "request" or "upstream"
  std::string RequestID;
  std::string Method;
  std::string Path;        // client requests: the escaped request path
  std::string URL;         // upstream requests: URLWithoutSecrets
  int StatusCode = 0;      // 0 when no response came
  int64_t DurationMS = 0;
  std::string RemoteAddr;
  std::string RemoteIP;
  std::string UserAgent;
  std::string Client;
  std::string Ecosystem;
  int64_t Bytes = 0;
  std::string Error;       // upstream requests: the transport error, secrets removed
};

// The id of a client request, stored in its context by the server's
// request-id middleware and read by the upstream transport.
inline const base::ContextKey<std::string> kRequestIDKey;

class Logger {
 public:
  // Appends to the file, creating it readable by its owner only.
  static base::Result<std::unique_ptr<Logger>> Open(const std::string& path);
  ~Logger();

  base::Status Write(Entry e);
  base::Status Close();

  // The line Write appends for an entry whose time is set.
  static std::string EncodeLine(const Entry& e);

 private:
  explicit Logger(int fd) : fd_(fd) {}
  std::mutex mu_;
  int fd_ = -1;
};

// The URL without user information, query and fragment; empty for none.
std::string URLWithoutSecrets(const base::URL* u);
// A transport error text with every occurrence of the request URL (as
// written and with its password redacted) replaced by its secret-free form.
std::string ErrorWithoutSecrets(std::string_view errorText, const base::URL& u);

}  // namespace tarnwick::accesslog
