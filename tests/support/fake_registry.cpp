/*
 * Serves documents loaded from a directory or added by Put over a loopback upstream, with per-path
 * canned failures, Accept-chosen variants, ETag revalidation, gzip and a gate that parks requests.
 * Every request goes through serve, which counts it and tracks concurrency, parks it while held,
 * then hands it to reply, which picks a failure first, then a document, then a variant. Hold,
 * WaitHeld and Release share the mutex and condition variable with serve. Routes capture a weak
 * pointer, so a request arriving after destruction gets no reply from it.
 */
#include "support/fake_registry.h"

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/crypto.h"
#include "core/metadata/metadata.h"
#include "net/request.h"
#include "support/local_files.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace tarnwick;

// Sleep returns at once, so retry back-off adds no delay to a test.
std::shared_ptr<client::Client> NoWaitClient() {
  auto c = std::make_shared<client::Client>(client::DefaultClient());
  c->Sleep = [](const base::Context&, base::Duration) { return base::Ok(); };
  return c;
}

std::string FixturePath(std::string_view rel) { return (fs::path(TW_SOURCE_DIR) / "tests" / "fixtures" / rel).string(); }

struct FakeRegistry::State {
  struct doc {
    std::string body;
    std::string type;
  };
  struct failure {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  Options opts;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, doc, std::less<>> docs;
  // When several alternatives match, the last one added wins.
  std::map<std::string, std::vector<doc>, std::less<>> variants;  // type: the media type asked for
  std::map<std::string, failure, std::less<>> failures;
  std::map<std::string, int, std::less<>> hits;
  // held gates requests, waiting counts parked ones, and inFlight with maxInFlight measure
  // concurrency.
  bool held = false;
  int waiting = 0;
  int inFlight = 0;
  int maxInFlight = 0;

  void serve(net::ResponseWriter& w, net::Request& r) {
    bool wait = false;
    {
      std::lock_guard lock(mu);
      // The hit is counted before any parking, so a held request already shows in Hits.
      ++hits[r.Path];
      maxInFlight = std::max(maxInFlight, ++inFlight);
      if (held) {
        wait = true;
        ++waiting;
        // Wakes WaitHeld so it sees waiting grow.
        cv.notify_all();
      }
    }
    if (wait) {
      // The client going away ends the wait too, so a cancelled caller
      // never leaves a request parked here.
      auto reg = r.Context().OnCancel([this] {
        // Taking mu before notifying keeps the wake from landing between the waiter's check and
        // its sleep.
        std::lock_guard l(mu);
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !held || r.Context().Err(); });
      --waiting;
    }
    reply(w, r);
    std::lock_guard lock(mu);
    // inFlight drops only after the reply, so maxInFlight counts requests overlapping at any
    // point.
    --inFlight;
  }

  void reply(net::ResponseWriter& w, net::Request& r) {
    if (r.Method != "GET" && r.Method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      w.WriteHeader(405);
      return;
    }
    std::unique_lock lock(mu);
    // Failures win over documents for the same path.
    if (auto f = failures.find(r.Path); f != failures.end()) {
      failure fl = f->second;
      lock.unlock();
      for (const auto& [k, v] : fl.headers) w.Header().Set(k, v);
      w.WriteHeader(fl.status);
      (void)w.Write(fl.body);
      return;
    }
    // A query-specific key comes first: "/v2/a/tags/list?n=1" before "/v2/a/tags/list".
    auto d = r.RawQuery.empty() ? docs.end() : docs.find(r.Path + "?" + r.RawQuery);
    if (d == docs.end()) d = docs.find(r.Path);
    if (d == docs.end()) {
      lock.unlock();
      w.Header().Set("Content-Type", opts.notFoundType);
      w.WriteHeader(404);
      (void)w.Write(opts.notFoundBody);
      return;
    }
    doc dc = d->second;
    // Variants apply only when a base document exists; matching is a substring test on Accept.
    if (auto v = variants.find(r.Path); v != variants.end()) {
      const std::string_view accept = r.Header.Get("Accept");
      for (const doc& alt : v->second) {
        if (accept.find(alt.type) != std::string::npos) dc = alt;
      }
    }
    lock.unlock();
    // The ETag is taken before gzip, so encoded and plain replies share it.
    const std::string etag = "\"" + base::SHA256Hex(dc.body).substr(0, 32) + "\"";
    w.Header().Set("ETag", etag);
    w.Header().Set("Content-Type", dc.type);
    w.Header().Set("Vary", "Accept, Accept-Encoding");
    if (r.Header.Get("If-None-Match") == etag) {
      w.WriteHeader(304);
      return;
    }
    if (r.Header.Get("Accept-Encoding").find("gzip") != std::string::npos) {
      // If compression fails, the plain body is sent.
      if (auto gz = handler::gzipBytes(dc.body)) {
        w.Header().Set("Content-Encoding", "gzip");
        dc.body = std::move(*gz);
      }
    }
    w.Header().Set("Content-Length", std::to_string(dc.body.size()));
    w.WriteHeader(200);
    (void)w.Write(dc.body);
  }
};

FakeRegistry::FakeRegistry(std::string_view dir, Options opts) : st_(std::make_shared<State>()) {
  st_->opts = std::move(opts);
  if (!dir.empty()) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), dir).generic_string();
      // A file dir/v2/a/x is served at "/v2/a/x" as JSON.
      st_->docs["/" + rel] = {slurp(e.path()), "application/json"};
    }
  }
  std::weak_ptr<State> weak = st_;
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "DELETE"}) {
    up_.Route(m, "/*", [weak](net::ResponseWriter& w, net::Request& r) {
      if (auto st = weak.lock()) st->serve(w, r);
    });
  }
}

// Releasing frees parked handlers before State can go away.
FakeRegistry::~FakeRegistry() { Release(); }

void FakeRegistry::Put(std::string path, std::string body, std::string contentType) {
  std::lock_guard lock(st_->mu);
  // Put clears any failure on the path so the document is served again.
  st_->failures.erase(path);
  st_->docs[std::move(path)] = {std::move(body), std::move(contentType)};
}

void FakeRegistry::PutVariant(std::string path, std::string mediaType, std::string body) {
  std::lock_guard lock(st_->mu);
  st_->variants[std::move(path)].push_back({std::move(body), std::move(mediaType)});
}

void FakeRegistry::Fail(std::string path, int status, std::string body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(st_->mu);
  st_->failures[std::move(path)] = {status, std::move(body), std::move(headers)};
}

void FakeRegistry::Redirect(std::string path, int status, std::string location) {
  // A redirect is a failure with an empty body and a Location header.
  Fail(std::move(path), status, {}, {{"Location", std::move(location)}});
}

int FakeRegistry::Hits(std::string_view path) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->hits.find(path);
  return it == st_->hits.end() ? 0 : it->second;
}

void FakeRegistry::Hold() {
  std::lock_guard lock(st_->mu);
  st_->held = true;
}

void FakeRegistry::Release() {
  std::lock_guard lock(st_->mu);
  st_->held = false;
  st_->cv.notify_all();
}

bool FakeRegistry::WaitHeld(int n) {
  std::unique_lock lock(st_->mu);
  // Returns false when Release comes before n requests have parked.
  st_->cv.wait(lock, [&] { return !st_->held || st_->waiting >= n; });
  return st_->waiting >= n;
}

int FakeRegistry::MaxInFlight() const {
  std::lock_guard lock(st_->mu);
  return st_->maxInFlight;
}

}  // namespace testsupport
