#pragma once
// What the browser check's servers share: they listen on a free loopback
// port and print their base URL as their first line, which run.mjs reads to
// find them. Each works in a temporary directory of its own, so that runs
// of the checks side by side never share a database, and removes it when
// run.mjs stops it with SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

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

// The signals that stop a check server, blocked in the calling thread and
// so in every thread it starts later: call it first in main, before a
// server or database starts a thread of its own.
inline sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// Serves until one of `stop` arrives; `stopping` runs first (to release
// anything a request may be held on), then the server shuts down and this
// returns, so the caller can close its database and remove its directory.
inline void ServeUntilStopped(net::Server& srv, const sigset_t& stop, const std::function<void()>& stopping = {}) {
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    if (stopping) stopping();
    (void)srv.Shutdown();
  });
  (void)srv.Serve();
  stopper.join();
}

}  // namespace tarnwick::webcheck
