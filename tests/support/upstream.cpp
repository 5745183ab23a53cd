/*
 * Serves loopback HTTP from a route table that tests may change while it runs. Each request is
 * read whole, recorded in seen and matched under the mutex; outside the lock it then goes to the
 * route's handler, to serveReply with its Reply, or to a 404. Hits reads per-route counters, while
 * Sent and Requests read the record of everything received.
 */
#include "support/upstream.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "base/io.h"
#include "net/server.h"
#include "net/status.h"

namespace testsupport {

namespace net = tarnwick::net;
namespace base = tarnwick::base;

struct Upstream::State {
  struct Entry {
    std::string method, path;
    // Shared so a request can keep using its reply after the lock is dropped, even if Route
    // replaces it meanwhile.
    std::shared_ptr<Reply> reply;
    net::Handler handler;
    int hits = 0;
  };
  mutable std::mutex mu;
  std::vector<Entry> routes;
  std::vector<SeenRequest> seen;

  // Registering the same method and path again replaces that entry in place, keeping its position
  // and hit count.
  void set(std::string_view method, std::string_view path, std::shared_ptr<Reply> reply, net::Handler h) {
    std::lock_guard lk(mu);
    for (auto& e : routes) {
      if (e.method == method && e.path == path) {
        e.reply = std::move(reply);
        e.handler = std::move(h);
        return;
      }
    }
    routes.push_back(Entry{std::string(method), std::string(path), std::move(reply), std::move(h)});
  }

  static bool matches(const Entry& e, const net::Request& r) {
    // A GET route also answers HEAD.
    if (e.method != r.Method && !(e.method == "GET" && r.Method == "HEAD")) return false;
    if (e.path.ends_with('*')) return r.Path.starts_with(std::string_view(e.path).substr(0, e.path.size() - 1));
    // Compares the raw target, so encoding and parameter order must match as sent.
    if (e.path.find('?') != std::string::npos) return e.path == r.RequestURI;
    return e.path == r.Path;
  }
};

namespace {

void serveReply(const Reply& rep, net::ResponseWriter& w, net::Request& r) {
  if (rep.delay > base::Duration::zero()) {
    if (r.Context().WaitFor(rep.delay)) return;  // the client went away
  }
  auto& h = w.Header();
  for (const auto& [k, v] : rep.headers) h.Add(k, v);
  if (!rep.retry_after.empty()) h.Set("Retry-After", rep.retry_after);
  for (const auto& [k, v] : rep.trailers) h.Add("Trailer", k);
  // With a 10-byte body and drop_after 4, the header promises 10 bytes, 4 are sent and the
  // connection is aborted.
  if (rep.drop_after >= 0) {
    h.Set("Content-Length", std::to_string(rep.body.size()));
    w.WriteHeader(rep.status);
    size_t n = std::min(rep.body.size(), static_cast<size_t>(rep.drop_after));
    (void)w.Write(std::string_view(rep.body).substr(0, n));
    (void)w.Flush();
    w.Abort();
    return;
  }
  w.WriteHeader(rep.status);
  std::string_view body = rep.body;
  if (rep.chunk_size > 0) {
    while (!body.empty()) {
      // A 10-byte body with chunk_size 4 goes out as 4, 4 and 2 bytes, flushed after each; a
      // failed write or flush ends the reply.
      size_t n = std::min(body.size(), rep.chunk_size);
      if (w.Write(body.substr(0, n)).err) return;
      if (!w.Flush()) return;
      body.remove_prefix(n);
    }
  } else if (!body.empty()) {
    (void)w.Write(body);
  }
  for (const auto& [k, v] : rep.trailers) h.Add(k, v);
}

}  // namespace

Upstream::Upstream() : st_(std::make_shared<State>()) {
  auto st = st_;
  net::Handler handler = [st](net::ResponseWriter& w, net::Request& r) {
    SeenRequest seen{r.Method, r.RequestURI, r.Header, {}};
    if (auto body = base::ReadAll(*r.Body)) seen.body = std::move(*body);
    std::shared_ptr<Reply> reply;
    net::Handler custom;
    {
      std::lock_guard lk(st->mu);
      st->seen.push_back(seen);
      // The first matching route wins, so an earlier prefix route hides a later exact one.
      for (auto& e : st->routes) {
        if (State::matches(e, r)) {
          ++e.hits;
          reply = e.reply;
          custom = e.handler;
          break;
        }
      }
    }
    // Handlers run outside the lock, so they may block or call Route.
    if (custom) {
      // The body was read for the record above; a handler reads it again.
      auto replay = base::NewStringReader(seen.body);
      base::ReadCloser* consumed = std::exchange(r.Body, replay.get());
      custom(w, r);
      // Restored before replay goes out of scope, so r never keeps a pointer to a destroyed
      // reader.
      r.Body = consumed;
      return;
    }
    if (reply) return serveReply(*reply, w, r);
    net::NotFound(w, r);
  };
  net::ServerOptions opts;
  opts.ReadTimeout = std::chrono::seconds(10);
  srv_ = std::make_unique<net::Server>(std::move(handler), opts);
  if (auto s = srv_->Listen("127.0.0.1:0"); !s) throw std::runtime_error(s.error().Message());
  srv_->Start();
}

Upstream::~Upstream() { srv_->Close(); }

void Upstream::Route(std::string_view method, std::string_view path, Reply reply) {
  st_->set(method, path, std::make_shared<Reply>(std::move(reply)), nullptr);
}

void Upstream::Route(std::string_view method, std::string_view path, net::Handler handler) {
  st_->set(method, path, nullptr, std::move(handler));
}

std::string Upstream::URL() const { return "http://" + srv_->Addr(); }
uint16_t Upstream::Port() const { return srv_->Port(); }

int Upstream::Hits(std::string_view method, std::string_view path) const {
  std::lock_guard lk(st_->mu);
  for (const auto& e : st_->routes) {
    if (e.method == method && e.path == path) return e.hits;
  }
  return 0;
}

int Upstream::Sent(std::string_view target) const {
  std::lock_guard lk(st_->mu);
  return static_cast<int>(std::count_if(st_->seen.begin(), st_->seen.end(),
                                        [&](const SeenRequest& r) { return r.target == target; }));
}

std::vector<SeenRequest> Upstream::Requests() const {
  std::lock_guard lk(st_->mu);
  return st_->seen;
}

}  // namespace testsupport
