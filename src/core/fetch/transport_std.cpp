#include "core/fetch/transport_std.h"

#include "base/task.h"
#include "core/safehttp/safehttp.h"
#include "net/curl_transport.h"

namespace tarnwick::fetch {

DNSCache::DNSCache(LookupFunc lookup) : lookup_(std::move(lookup)) {}

DNSCache::~DNSCache() { Stop(); }

base::Result<std::vector<std::string>> DNSCache::Lookup(const base::Context& ctx, std::string_view host) {
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(host);
    if (it != entries_.end()) {
      it->second.used = true;
      return it->second.addrs;
    }
  }
  auto addrs = lookup_(ctx, host);
  if (!addrs) return addrs;
  std::lock_guard lk(mu_);
  entries_.insert_or_assign(std::string(host), entry{*addrs, true});
  return addrs;
}

void DNSCache::Refresh() {
  std::vector<std::string> names;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.used) {
        names.push_back(it->first);
        ++it;
      } else {
        it = entries_.erase(it);
      }
    }
  }
  // Lookups run without the lock so dials are never held up by them. A
  // failed lookup drops the name; the next dial resolves it afresh.
  for (const std::string& name : names) {
    auto addrs = lookup_(base::Context::Background(), name);
    std::lock_guard lk(mu_);
    if (addrs) {
      entries_.insert_or_assign(name, entry{std::move(*addrs), false});
    } else {
      entries_.erase(name);
    }
  }
}

void DNSCache::Start(base::Duration interval) {
  std::lock_guard lk(mu_);
  interval_ = interval;
  schedule();
}

void DNSCache::schedule() {
  if (stopped_) return;
  std::weak_ptr<DNSCache> weak = weak_from_this();
  // The timer thread only hands the pass to a pooled thread: lookups block.
  timer_ = base::AfterFunc(interval_, [weak] {
    auto self = weak.lock();
    if (!self) return;
    (void)base::RunDetached([weak] {
      auto self = weak.lock();
      if (!self) return;
      self->Refresh();
      std::lock_guard lk(self->mu_);
      self->schedule();
    });
  });
}

void DNSCache::Stop() {
  base::Timer t;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    t = std::move(timer_);
  }
  t.Stop();
}

bool DNSCache::Cached(std::string_view host) const {
  std::lock_guard lk(mu_);
  return entries_.contains(host);
}

net::Client NewDefaultClient(const std::shared_ptr<DNSCache>& dns, const safehttp::Options& policy) {
  net::CurlTransportOptions opts;
  opts.ConnectTimeout = std::chrono::seconds(30);
  opts.TLSHandshakeTimeout = std::chrono::seconds(10);
  opts.ResponseHeaderTimeout = std::chrono::seconds(60);
  opts.MaxIdleConns = 100;
  opts.MaxIdleConnsPerHost = 10;
  opts.IdleConnTimeout = std::chrono::seconds(90);
  std::weak_ptr<DNSCache> weak = dns;
  opts.Resolve = [weak](const base::Context& ctx, std::string_view host) -> base::Result<std::vector<std::string>> {
    if (auto d = weak.lock()) return d->Lookup(ctx, host);
    return net::LookupHost(ctx, host);
  };
  net::Client c;
  c.Transport = std::make_shared<net::CurlTransport>(std::move(opts));
  c.Timeout = std::chrono::seconds(300);
  // The guard judges every address the cache hands out, and every redirect.
  return safehttp::New(&c, policy);
}

}  // namespace tarnwick::fetch
