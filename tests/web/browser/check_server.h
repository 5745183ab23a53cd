#pragma once
// What the browser check's servers share: they listen on a free loopback
// port and print their base URL as their first line, which run.mjs reads to
// find them.
#include <cstdio>

#include "net/server.h"

namespace tarnwick::webcheck {

// Listens and prints "http://ADDR"; false (with the reason on stderr) when
// the server cannot listen, so the check fails at once instead of waiting.
inline bool ListenAndAnnounce(net::Server& srv) {
  if (auto st = srv.Listen("127.0.0.1:0"); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().Message().c_str());
    return false;
  }
  std::printf("http://%s\n", srv.Addr().c_str());
  std::fflush(stdout);
  return true;
}

}  // namespace tarnwick::webcheck
