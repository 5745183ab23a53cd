/*
 * Runs the loopback relay that each fetch's git talks to. registerRoute gives a fetch a random
 * route name and a shared relayRoute. ServeHTTP forwards that route's ref advertisement GET and
 * upload-pack POST to the upstream and copies the answer through routeReader, which counts each
 * piece into relayed and checks it against the limit and the reservation before it is written.
 * fetch reads the route's exceeded, full and answered flags after git exits.
 */
#include "gitcache/relay.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "gitcache/cache.h"
#include "net/buffered_body.h"
#include "net/curl_transport.h"
#include "net/server.h"
#include "net/status.h"

namespace tarnwick::gitcache {

namespace {

// Counts the upstream answer on the way through and stops it at the route's
// limit or when the budget refuses room; the bytes of a read that passes
// the limit are dropped, so nothing beyond it reaches git.
class routeReader {
 public:
  // buffered_ is non-null when the body is a BufferedBody, letting Next pass its bytes on without
  // a copy.
  routeReader(const base::Context& ctx, base::Reader& r, relayRoute& route)
      : ctx_(ctx), r_(r), buffered_(dynamic_cast<net::BufferedBody*>(&r)), route_(route) {}

  // The next piece of the answer, or the error that ends it. Bytes the
  // client transport holds already are passed on where they lie rather
  // than copied into buf first; they stay there until Passed.
  std::pair<std::string_view, base::Error> Next(std::span<char> buf) {
    std::string_view got;
    base::Error err;
    if (buffered_ != nullptr) {
      std::tie(got, err) = buffered_->Peek();
    } else {
      auto rr = r_.Read(buf);
      got = std::string_view(buf.data(), rr.n);
      err = rr.err;
    }
    if (auto st = admit(got.size()); !st) return {{}, st.error()};
    return {got, err};
  }
  // The piece Next gave has gone out.
  void Passed(size_t n) {
    if (buffered_ != nullptr) buffered_->Consume(n);
  }

 private:
  base::Status admit(size_t n) {
    // fetch_add returns the old count, so n is added again to get the total over all of the
    // route's requests: 900 before plus a 200-byte piece gives 1100, over a limit of 1000.
    const int64_t total = route_.relayed.fetch_add(static_cast<int64_t>(n)) + static_cast<int64_t>(n);
    if (route_.limit > 0 && total > route_.limit) {
      route_.exceeded = true;
      return base::Fail(errRepoTooLarge);
    }
    if (route_.budget != nullptr) {
      if (auto st = route_.budget->cover(ctx_, total); !st) {
        // full is set so fetch can report errCacheFull instead of git's error.
        if (base::Is(st.error(), errCacheFull)) route_.full = true;
        return st;
      }
    }
    return base::Ok();
  }

  const base::Context& ctx_;
  base::Reader& r_;
  net::BufferedBody* buffered_;
  relayRoute& route_;
};

}  // namespace

// Binds an ephemeral loopback port, IPv4 first and IPv6 if that fails; base_ keeps the address for
// route URLs.
base::Result<std::unique_ptr<relay>> relay::start(net::Client client, base::Logger logger) {
  std::unique_ptr<relay> r(new relay());
  r->client_ = std::move(client);
  r->logger_ = std::move(logger);
  net::ServerOptions so;
  so.ReadTimeout = base::Duration::zero();
  so.ReadHeaderTimeout = std::chrono::seconds(30);
  so.IdleTimeout = std::chrono::seconds(30);
  relay* self = r.get();
  r->server_ = std::make_unique<net::Server>(
      [self](net::ResponseWriter& w, net::Request& req) { self->ServeHTTP(w, req); }, so);
  auto st = r->server_->Listen("127.0.0.1:0");
  if (!st) st = r->server_->Listen("[::1]:0");
  if (!st) return base::Fail(st.error());
  std::string addr = r->server_->Addr();
  r->base_ = "http://" + addr;
  if (auto s = r->server_->Start(); !s) return base::Fail(s.error());
  return r;
}

relay::~relay() { (void)close(); }

base::Status relay::close() {
  if (server_) server_->Close();
  return {};
}

// A route name is 16 random bytes in hex. remove only erases the name, so later requests for it
// get 404, while the route itself lives on through the registration's shared_ptr.
relay::registration relay::registerRoute(std::string repoURL, int64_t limit, reservation* budget) {
  auto rnd = base::RandomBytes(16);
  std::string name = rnd ? base::HexEncode(*rnd) : std::string(32, '0');
  auto route = std::make_shared<relayRoute>();
  route->repoURL = std::move(repoURL);
  route->limit = limit;
  route->budget = budget;
  {
    std::lock_guard g(mu_);
    routes_[name] = route;
  }
  return {base_ + "/" + name, route, [this, name] {
            std::lock_guard g(mu_);
            routes_.erase(name);
          }};
}

// The path is <name>/<rest>; the route is copied out under mu_, so remove may run while the
// request is being served.
void relay::ServeHTTP(net::ResponseWriter& w, net::Request& req) {
  std::string_view path = req.Path;
  if (path.starts_with('/')) path.remove_prefix(1);
  const size_t slash = path.find('/');
  const std::string name(path.substr(0, slash));
  const std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  std::shared_ptr<relayRoute> route;
  {
    std::lock_guard g(mu_);
    if (auto it = routes_.find(name); it != routes_.end()) route = it->second;
  }
  if (!route) return net::Error(w, "404 page not found", net::StatusNotFound);

  std::string target;
  // Only the upload-pack ref advertisement GET and the upload-pack POST are forwarded; any other
  // path, method or query gets 404, so nothing else of the upstream is reachable.
  if (rest == "info/refs" && req.Method == "GET" && req.RawQuery == "service=git-upload-pack") {
    target = route->repoURL + "/info/refs?service=git-upload-pack";
  } else if (rest == "git-upload-pack" && req.Method == "POST") {
    target = route->repoURL + "/git-upload-pack";
  } else {
    return net::Error(w, "404 page not found", net::StatusNotFound);
  }

  const base::Context& ctx = req.Context();
  // A pack is relayed as fast as git takes it; large socket reads from
  // upstream cut the system calls and acknowledgements per byte.
  net::ClientRequest up = net::NewClientRequest(net::WithBulkBody(ctx, net::kMaxBulkBodyBuffer), req.Method, target);
  if (req.Method == "POST") {
    up.Body = base::NopCloser(*req.Body);
    up.ContentLength = req.ContentLength;
  }
  for (std::string_view h : {"Git-Protocol", "Content-Type", "Content-Encoding", "Accept", "User-Agent"}) {
    if (auto v = req.Header.Get(h); !v.empty()) up.Header.Set(h, v);
  }
  auto resp = client_.Do(up);
  if (!resp) {
    logger_.Warn("git relay: upstream request failed", {{"upstream", route->repoURL}, {"error", resp.error()}});
    return net::Error(w, "upstream request failed", net::StatusBadGateway);
  }
  base::ReadCloserPtr body = std::move(resp->Body);
  // Redirects are not passed on to git, in line with its http.followRedirects=false.
  if (resp->StatusCode >= 300 && resp->StatusCode <= 399) {
    (void)body->Close();
    return net::Error(w, "upstream redirect not followed", net::StatusBadGateway);
  }
  // Only a 200 to the POST sets answered; fetch uses it to tell an upstream that never served the
  // pack apart from other git failures.
  if (req.Method == "POST" && resp->StatusCode == 200) route->answered = true;
  if (auto ct = resp->Header.Get("Content-Type"); !ct.empty()) w.Header().Set("Content-Type", ct);
  w.WriteHeader(resp->StatusCode);

  routeReader rr(ctx, *body, *route);
  // A per-thread buffer, used only when the body isn't a BufferedBody.
  thread_local std::string buf(256 << 10, '\0');
  base::Error err;
  for (;;) {
    auto [got, rerr] = rr.Next(buf);
    if (!got.empty()) {
      if (auto wr = w.Write(got); wr.err) {
        err = wr.err;
        break;
      }
      // Consumed only after the write, so peeked bytes stay in the body until they are sent.
      rr.Passed(got.size());
    }
    if (rerr) {
      if (!base::Is(rerr, base::ErrEOF)) err = rerr;
      break;
    }
  }
  (void)body->Close();
  if (!err) return;
  if (ctx.IsDone()) return;  // git has gone
  // Limit and budget stops are reported through the route flags, so they aren't logged.
  if (!route->exceeded && !route->full) {
    logger_.Warn("git relay: copying upstream response", {{"upstream", route->repoURL}, {"error", err}});
  }
  // Headers are already sent, so the failure can reach git only by aborting the response.
  w.Abort();
}

}  // namespace tarnwick::gitcache
