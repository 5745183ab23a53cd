#include "net/dns_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/sync.h"
#include "base/task.h"
#include "net/client.h"

namespace tarnwick::net {

namespace {

base::Error lookupError(const std::string& name, DNSError d) {
  std::string msg = fmt::format("lookup {}: {}", name, d.Err);
  return base::Error::WithPayload(std::move(msg), std::move(d), {ErrNameResolution});
}

}  // namespace

base::Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view host) {
  if (base::Error e = ctx.Err()) return base::Fail(e);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    DNSError d{name, "", false, false, false};
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      d.Err = "no such host";
      d.IsNotFound = true;
    } else {
      d.Err = gai_strerror(rc);
      d.IsTemporary = rc == EAI_AGAIN;
    }
    return base::Fail(lookupError(name, std::move(d)));
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
    } else if (a->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Fail(lookupError(name, DNSError{name, "no such host", true, false, false}));
  return out;
}

// ---- the cache ----

// One lookup in flight for one name; every caller of that name waits on it.
struct flight {
  base::Event done;
  base::Result<std::vector<std::string>> result = base::Fail(ErrNameResolution);
};

struct DNSCache::State {
  DNSCacheOptions opts;
  std::mutex mu;
  Resolver lookup;       // guarded by mu
  uint64_t generation = 0;  // bumped by SetLookup: older lookups' answers are dropped

  struct entry {
    std::vector<std::string> addrs;  // the last good answer, if any
    base::MonoTime expires{};         // of addrs
    base::Error err;                        // the last failure, while addrs is empty
    base::MonoTime retryAt{};         // no new lookup before this
    base::MonoTime lastUsed{};
    std::shared_ptr<flight> inflight;
  };
  std::map<std::string, entry, std::less<>> entries;

  // Forgets the least recently used names beyond the bound; names with a
  // lookup in flight stay.
  void trimLocked() {
    while (entries.size() > opts.MaxNames) {
      auto victim = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.inflight) continue;
        if (victim == entries.end() || it->second.lastUsed < victim->second.lastUsed) victim = it;
      }
      if (victim == entries.end()) return;
      entries.erase(victim);
    }
  }

  // Records the outcome of a lookup and wakes its waiters. A failure with
  // an earlier good answer still young enough hands that answer out.
  void finish(const std::string& name, uint64_t gen, const std::shared_ptr<flight>& f,
              base::Result<std::vector<std::string>> got) {
    {
      std::lock_guard lk(mu);
      auto it = entries.find(name);
      const bool current = gen == generation && it != entries.end() && it->second.inflight == f;
      const base::MonoTime now = base::MonoNow();
      if (got && got->empty()) {
        got = base::Fail(lookupError(name, DNSError{name, "no such host", true, false, false}));
      }
      if (!got && !base::Is(got.error(), ErrNameResolution)) {
        // A resolver that fails with an error of its own still failed to
        // resolve: say so, keeping its words.
        got = base::Fail(base::WrapMany(got.error().Message(), {got.error(), ErrNameResolution}));
      }
      if (current) {
        entry& e = it->second;
        e.inflight.reset();
        if (got) {
          e.addrs = *got;
          e.expires = now + opts.TTL;
          e.err = {};
          e.retryAt = {};
        } else {
          e.err = got.error();
          e.retryAt = now + opts.NegativeTTL;
          if (!e.addrs.empty() && now - e.expires <= opts.MaxStale) {
            got = e.addrs;
          } else {
            e.addrs.clear();
          }
        }
      } else if (!got && it != entries.end() && gen == generation && !it->second.addrs.empty()) {
        got = it->second.addrs;
      }
      f->result = std::move(got);
    }
    f->done.Set();
  }
};

DNSCache::DNSCache(Resolver lookup, DNSCacheOptions opts) : st_(std::make_shared<State>()) {
  st_->opts = opts;
  st_->lookup = lookup ? std::move(lookup) : Resolver(LookupHost);
}

DNSCache::~DNSCache() = default;

const DNSCacheOptions& DNSCache::Options() const { return st_->opts; }

void DNSCache::SetLookup(Resolver lookup) {
  std::lock_guard lk(st_->mu);
  st_->lookup = lookup ? std::move(lookup) : Resolver(LookupHost);
  st_->generation++;
  st_->entries.clear();
}

base::Result<std::vector<std::string>> DNSCache::Lookup(const base::Context& ctx, std::string_view host) {
  if (base::Error e = ctx.Err()) return base::Fail(e);
  std::shared_ptr<flight> f;
  bool start = false;
  Resolver lookup;
  uint64_t gen = 0;
  std::string name(host);
  {
    std::lock_guard lk(st_->mu);
    const base::MonoTime now = base::MonoNow();
    auto [it, added] = st_->entries.try_emplace(name);
    State::entry& e = it->second;
    e.lastUsed = now;
    if (!e.addrs.empty() && now < e.expires) return e.addrs;
    const bool servable = !e.addrs.empty() && now - e.expires <= st_->opts.MaxStale;
    if (!e.inflight && now >= e.retryAt) {
      e.inflight = std::make_shared<flight>();
      start = true;
    }
    // An expired answer serves while its refresh runs (or waits to be
    // retried); nobody waits on a refresh.
    if (servable) {
      f = start ? e.inflight : nullptr;
    } else if (e.inflight) {
      f = e.inflight;
    } else {
      return base::Fail(e.err ? e.err : lookupError(name, DNSError{name, "no such host", true, false, false}));
    }
    lookup = st_->lookup;
    gen = st_->generation;
    if (added) st_->trimLocked();
    if (servable && !start) return e.addrs;
    if (servable) {
      // Start the refresh below, then hand out the old answer.
      std::vector<std::string> old = e.addrs;
      std::shared_ptr<State> st = st_;
      auto run = [st, name, gen, f, lookup] { st->finish(name, gen, f, lookup(base::Context::Background(), name)); };
      if (!base::TryRunDetached(run)) e.inflight.reset();
      return old;
    }
  }
  if (start) {
    std::shared_ptr<State> st = st_;
    auto run = [st, name, gen, f, lookup] { st->finish(name, gen, f, lookup(base::Context::Background(), name)); };
    // Without a thread to spare, the caller looks the name up itself.
    if (!base::TryRunDetached(run)) run();
  }
  if (!f->done.Wait(ctx)) return base::Fail(ctx.Err());
  return f->result;
}

const std::shared_ptr<DNSCache>& SharedDNSCache() {
  static const std::shared_ptr<DNSCache> cache = std::make_shared<DNSCache>(LookupHost);
  return cache;
}

}  // namespace tarnwick::net
