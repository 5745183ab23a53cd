#pragma once
// A real nginx on a free loopback port, for tests whose upstream should be
// a real web server (its directory listings, its TLS). Everything it writes
// stays under the folder it is given; nginx writes its pid file only once
// its sockets listen, so Start waits for that file (with inotify) instead
// of polling the port.
//
//   auto web = testsupport::Nginx::Start(dir, "root " + www + "; autoindex on;");
//   ASSERT_TRUE(web) << web.error();
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace testsupport {

class Nginx {
 public:
  // serverBody is the text inside the server block after its listen
  // directive; listenFlags is added to that directive ("ssl http2").
  // Fails with a message saying why (nginx missing, its error log).
  static std::expected<std::unique_ptr<Nginx>, std::string> Start(const std::filesystem::path& dir,
                                                                  const std::string& serverBody,
                                                                  const std::string& listenFlags = "");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  uint16_t Port() const { return port_; }
  std::string ErrorLog() const;

 private:
  Nginx() = default;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testsupport
