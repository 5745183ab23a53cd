/*
 * Builds the Proxy and supplies small helpers used around its cache. NewProxy fills in the core
 * dependencies with defaults for the logger, HTTP client and clock. NewCooldownPolicy wraps a
 * configured cooldown policy behind the CooldownPolicy interface. The helpers build the keys that
 * coalesce concurrent fetches and name fetch leases, place each fetch in its own object path, and
 * point signed URLs at another host. The lease-owner helpers write and read back the text
 * "instance stamp random" that marks which process holds a lease.
 */
#include "core/proxy.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/url.h"
#include "config/denylist.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

// Every method forwards unchanged to the shared policy, which NewCooldownPolicy guarantees is
// non-null.
class configuredCooldown final : public CooldownPolicy {
 public:
  explicit configuredCooldown(std::shared_ptr<const cooldown::Policy> p) : p_(std::move(p)) {}
  bool Enabled() const override { return p_->Enabled(); }
  cooldown::Decision Evaluate(std::string_view ecosystem, std::string_view name, base::Time published,
                              base::Time now) const override {
    return p_->Evaluate(ecosystem, name, published, now);
  }
  base::Duration For(std::string_view ecosystem, std::string_view name) const override {
    return p_->For(ecosystem, name);
  }
  bool IsAllowed(std::string_view ecosystem, std::string_view name, base::Time published) const override {
    return p_->IsAllowed(ecosystem, name, published);
  }

 private:
  std::shared_ptr<const cooldown::Policy> p_;
};

}  // namespace

std::shared_ptr<CooldownPolicy> NewCooldownPolicy(std::shared_ptr<const cooldown::Policy> policy) {
  // A null policy gives a null CooldownPolicy, not a wrapper around nothing.
  if (!policy) return nullptr;
  return std::make_shared<configuredCooldown>(std::move(policy));
}

std::shared_ptr<Proxy> NewProxy(database::DB* db, storage::Storage* storage,
                                std::shared_ptr<fetch::FetcherInterface> fetcher,
                                std::shared_ptr<fetch::Resolver> resolver, base::Logger logger) {
  auto p = std::make_shared<Proxy>();
  p->DB = db;
  p->Storage = storage;
  p->Fetcher = std::move(fetcher);
  p->Resolver = std::move(resolver);
  p->Logger = logger ? logger : base::DefaultLogger();
  p->HTTPClient = std::make_shared<net::Client>();
  p->HTTPClient->Timeout = std::chrono::seconds(30);
  // Reading time through this function lets the clock be replaced, while started is fixed at
  // construction.
  p->now = [] { return base::Now(); };
  p->started = base::Now();
  return p;
}

const base::Logger& Proxy::log() const {
  if (Logger) return Logger;
  // Without a logger of its own the proxy follows the process default,
  // which may be replaced at any time; the copy is the calling thread's.
  thread_local base::Logger fallback;
  // The default is re-read on every call, so a replaced default logger takes effect on the next
  // log call.
  fallback = base::DefaultLogger();
  return fallback;
}

// With no denylist set, nothing is denied.
bool Proxy::denied(std::string_view versionPURL) const { return Denylist && Denylist->Denied(versionPURL); }

std::string artifactCoalesceKey(std::string_view versionPURL, std::string_view filename,
                                std::string_view upstreamURL, std::string_view sha256, std::string_view integrity) {
  std::string key;
  key.reserve(versionPURL.size() + filename.size() + upstreamURL.size() + sha256.size() + integrity.size() + 4);
  // NUL separators keep fields from running together, so ("ab","c") and ("a","bc") give different
  // keys.
  key.append(versionPURL).push_back('\0');
  key.append(filename).push_back('\0');
  key.append(upstreamURL).push_back('\0');
  // The hex digest is lower-cased, so callers that differ only in digest case still share one
  // fetch.
  key.append(base::ToLowerASCII(sha256)).push_back('\0');
  key.append(integrity);
  return key;
}

std::string artifactObjectKey(std::string_view ecosystem, std::string_view name, std::string_view version,
                              std::string_view filename) {
  // The storage::NewFetchID() segment between version and file name gives each call its own object
  // path, for example "npm/left-pad/1.0.0/<id>/left-pad-1.0.0.tgz".
  return fmt::format("{}/{}/{}/{}/{}", ecosystem, name, version, storage::NewFetchID(), filename);
}

std::string rewriteSignedURLHost(std::string_view signedURL, std::string_view base) {
  if (base.empty()) return std::string(signedURL);
  auto s = base::ParseURL(signedURL);
  auto b = base::ParseURL(base);
  // If either URL fails to parse, or the base has no scheme or host, the signed URL is returned as
  // given.
  if (!s || !b || b->Scheme.empty() || b->Host.empty()) return std::string(signedURL);
  // Only the scheme and host are replaced, and the path and query, where a signature is usually
  // carried, are kept.
  s->Scheme = b->Scheme;
  s->Host = b->Host;
  return s->String();
}

std::string fetchLeaseKey(std::string_view kind, std::string_view key) {
  std::string in;
  in.reserve(kind.size() + 1 + key.size());
  // The NUL keeps ("a","bc") and ("ab","c") apart before hashing. The hash gives a fixed-length
  // key whatever the input length.
  in.append(kind).push_back('\0');
  in.append(key);
  return base::SHA256Hex(in);
}

std::string newLeaseOwner(std::string_view instance, std::string_view stamp) {
  auto b = base::RandomBytes(16);
  // A process whose random source fails cannot tell its leases apart from
  // another's; going on would let two instances believe they both hold one.
  if (!b) std::abort();
  // With no instance name, the owner is only the hex randomness, and parseLeaseOwner yields empty
  // parts for it.
  if (instance.empty()) return base::HexEncode(*b);
  // Read from the right: an instance name may hold spaces, the stamp and
  // the randomness never do.
  return fmt::format("{} {} {}", instance, stamp, base::HexEncode(*b));
}

leaseOwnerParts parseLeaseOwner(std::string_view owner) {
  // Reads from the right. For "node one 17 9f3c", r is the space before "9f3c" and s the space
  // before "17", giving instance "node one" and stamp "17". Fewer than two spaces, or a space at
  // the very start, gives empty parts, and the r == 0 check keeps r - 1 from wrapping around.
  const size_t r = owner.rfind(' ');
  if (r == std::string_view::npos || r == 0) return {};
  const size_t s = owner.rfind(' ', r - 1);
  if (s == std::string_view::npos || s == 0) return {};
  return {owner.substr(0, s), owner.substr(s + 1, r - s - 1)};
}

}  // namespace tarnwick::handler
