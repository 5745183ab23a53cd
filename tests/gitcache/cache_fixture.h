#pragma once
// What the Git cache tests share: a cache directory, a log that can be read
// back, mirrors made by the real git, and an injected clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "gitcache/cache.h"
#include "support/git_forge.h"
#include "support/temp_dir.h"

namespace tarnwick::gitcache::testing {

class LogCapture {
 public:
  base::Logger logger() {
    return base::Logger(base::NewTextHandler([this](std::string_view line) {
      std::lock_guard g(mu_);
      text_.append(line);
    }));
  }
  std::string text() const {
    std::lock_guard g(mu_);
    return text_;
  }
  int count(std::string_view needle) const {
    std::string t = text();
    int n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A wall clock the test moves.
struct FakeClock {
  std::atomic<int64_t> ns{1'800'000'000'000'000'000};
  base::Time now() const { return base::Time(base::Duration(ns.load())); }
  void advance(base::Duration d) { ns += d.count(); }
};

class CacheTest : public ::testing::Test {
 protected:
  Options options(std::map<std::string, std::string> upstreams = {{"forge", UpstreamDir("forge", "http://forge/")}}) {
    Options o;
    o.CacheDir = (dir.path() / "cache").string();
    o.Upstreams = std::move(upstreams);
    o.Logger = log.logger();
    o.now = [this] { return clock.now(); };
    return o;
  }
  std::shared_ptr<Cache> open(Options o) {
    auto c = Cache::New(std::move(o));
    EXPECT_TRUE(c) << (c ? "" : c.error().Message());
    return c ? *c : nullptr;
  }
  // A bare mirror made by git, padded to at least pad bytes, last used at t.
  std::string makeMirror(const std::string& key, size_t pad, base::Time usedAt = {}) {
    auto p = dir.path() / "cache" / key;
    std::filesystem::create_directories(p);
    testsupport::Git(p.string(), {"init", "--quiet", "--bare"});
    std::ofstream(p / "pad", std::ios::binary) << std::string(pad, 'p');
    if (!usedAt.IsZero()) touch(p.string(), "proxy-used", usedAt);
    return p.string();
  }
  std::string key(const std::string& repo) { return UpstreamDir("forge", "http://forge/") + "/" + repo; }

  tarnwick::testing::TempDir dir;
  LogCapture log;
  FakeClock clock;
};

}  // namespace tarnwick::gitcache::testing
