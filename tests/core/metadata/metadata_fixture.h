#pragma once
// A Proxy over a real database (SQLite file or PostgreSQL), real file
// storage in a temporary directory and a loopback upstream, with a clock
// the test moves by hand, for the metadata tests.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/io.h"
#include "base/log.h"
#include "base/url.h"
#include "config/denylist.h"
#include "core/fetch/fetcher.h"
#include "core/hosted/hosted.h"
#include "core/proxy.h"
#include "core/proxy_fixture.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/database/db.h"
#include "store/database/db_fixture.h"
#include "store/storage/storage.h"
#include "support/upstream.h"

namespace tarnwick::handler::testing {

// Records what a handler wrote.
class Recorder : public net::ResponseWriter {
 public:
  net::Header& Header() override { return hdr; }
  void WriteHeader(int c) override {
    if (wrote) return;
    code = c;
    wrote = true;
  }
  base::IOResult Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
    return {d.size(), {}};
  }
  base::Status Flush() override { return {}; }
  void Abort() override { aborted = true; }
  bool WroteHeader() const override { return wrote; }

  net::Header hdr;
  int code = 0;
  bool wrote = false;
  bool aborted = false;
  std::string body;
};

inline net::Request makeRequest(std::string_view method = "GET",
                                std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
  net::Request r;
  r.Method = std::string(method);
  for (const auto& [k, v] : headers) r.Header.Add(k, v);
  return r;
}

// A request for path, with headers, answered by h.
inline Recorder serve(const net::Handler& h, std::string path,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
                      std::string_view method = "GET") {
  net::Request r = makeRequest(method, headers);
  r.Path = path;
  r.RawPath = path;
  r.RequestURI = std::move(path);
  Recorder w;
  h(w, r);
  return w;
}

// A request for a path as a client sends it, percent-escapes and all: the
// handler sees it decoded once, as the server hands it over.
inline Recorder serveEscaped(const net::Handler& h, std::string rawPath,
                             std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
                             std::string_view method = "GET") {
  net::Request r = makeRequest(method, headers);
  auto decoded = base::PathUnescape(rawPath);
  r.Path = decoded ? *decoded : rawPath;
  r.RawPath = rawPath;
  r.RequestURI = std::move(rawPath);
  Recorder w;
  h(w, r);
  return w;
}

// A request target as a client sends it: the escaped path, and a query
// after the first "?" that reaches the handler as RawQuery.
inline Recorder serveTarget(const net::Handler& h, std::string_view target,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
                            std::string_view method = "GET") {
  net::Request r = makeRequest(method, headers);
  const size_t q = target.find('?');
  r.RawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.RawQuery = std::string(target.substr(q + 1));
  auto decoded = base::PathUnescape(r.RawPath);
  r.Path = decoded ? *decoded : r.RawPath;
  r.RequestURI = std::string(target);
  Recorder w;
  h(w, r);
  return w;
}

// A release cooldown of one period for every package, judged at the time
// the test's clock gives, so cooldown tests never wait.
struct clockCooldown final : CooldownPolicy {
  std::function<base::Time()> now;
  base::Duration period{};
  bool Enabled() const override { return true; }
  cooldown::Decision Evaluate(std::string_view, std::string_view, base::Time, base::Time) const override { return {}; }
  base::Duration For(std::string_view, std::string_view) const override { return period; }
  bool IsAllowed(std::string_view, std::string_view, base::Time published) const override {
    return period <= base::Duration::zero() || published + period <= now();
  }
};

// A fixed instant the tests start from, and offsets from it.
inline base::Time epoch() { return base::Time(std::chrono::seconds(1'700'000'000)); }

class MetadataTest : public ProxyTest {
 protected:
  std::shared_ptr<Proxy> newProxy(database::DB* db) override {
    auto p = ProxyTest::newProxy(db);
    p->CacheMetadata = true;
    p->MetadataTTL = base::Minute * 5;
    p->now = [this] { return now(); };
    p->started = epoch();
    return p;
  }

  base::Time now() const { return epoch() + base::Duration(offset_.load()); }

  void denyVersions(const std::vector<std::string>& purls) {
    auto deny = denylist::Policy::New(purls);
    ASSERT_TRUE(deny) << deny.error().Message();
    proxy_->Denylist = std::make_shared<const denylist::Policy>(std::move(*deny));
  }
  // Versions published within period before the fixture's clock are cooling.
  void coolDown(base::Duration period) {
    auto cd = std::make_shared<clockCooldown>();
    cd->now = [this] { return now(); };
    cd->period = period;
    proxy_->Cooldown = cd;
  }
  void advance(base::Duration d) { offset_ += d.count(); }
  // Artifact fetches follow redirects as the server's client does, for
  // upstreams that send downloads to a file host.
  void followRedirects() {
    net::Client c;
    c.CheckRedirect = [](const net::ClientRequest&, const std::vector<net::ClientRequest>& via) -> base::Status {
      if (via.size() >= 10) return base::Fail("stopped after 10 redirects");
      return base::Ok();
    };
    proxy_->Fetcher = fetch::NewFetcher({fetch::WithHTTPClient(std::move(c))});
  }

  // Pushes an archive to the hosted store as the push API does, under the
  // file name the store gives it; returns that name.
  std::string pushHosted(std::string_view ecosystem, std::string_view name, std::string_view version,
                         std::string_view bytes, std::string_view contentType) {
    auto target = HostedTargetFor(ecosystem, name, version, "");
    EXPECT_TRUE(target) << target.error().Message();
    if (!target) return {};
    auto body = base::NewStringReader(std::string(bytes));
    auto pushed = proxy_->PushLocalArtifact(base::Context(), ecosystem, *body, contentType, name, version,
                                            target->Filename, "");
    EXPECT_TRUE(pushed) << pushed.error().Message();
    return target->Filename;
  }

  std::string url(std::string_view path) const { return up_.URL() + std::string(path); }

  std::optional<database::MetadataCacheEntry> row(std::string_view eco, std::string_view key) {
    auto r = db_->GetMetadataCache(eco, key);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::nullopt;
  }

  testsupport::Upstream up_;
  std::atomic<int64_t> offset_{0};
};

}  // namespace tarnwick::handler::testing
