#include "registries/core/registry.h"

#include <shared_mutex>
#include <unordered_map>

#include "base/text.h"

namespace tarnwick::core {

namespace {

struct entry {
  std::string defaultURL;
  core::Factory factory;
};

// One table for the process. It is filled from the built-in list when first
// used, so static initialisation order and the linker dropping unreferenced
// objects cannot leave a client out.
class table {
 public:
  static table& get() {
    static table t;
    return t;
  }

  void put(Registration r) {
    std::unique_lock lock(mu_);
    entries_[std::move(r.Name)] = entry{std::move(r.DefaultURL), std::move(r.Factory)};
  }

  // The entry and the count of names, read under one lock.
  std::pair<std::optional<entry>, size_t> find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return {std::nullopt, entries_.size()};
    return {it->second, entries_.size()};
  }

 private:
  table() {
    for (Registration& r : BuiltinClients()) entries_[std::move(r.Name)] = entry{std::move(r.DefaultURL), std::move(r.Factory)};
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, entry> entries_;
};

}  // namespace

void Register(Registration r) { table::get().put(std::move(r)); }

base::Result<std::unique_ptr<Registry>> New(std::string_view ecosystem, std::string_view baseURL,
                                            std::shared_ptr<const client::Client> c) {
  auto [e, count] = table::get().find(ecosystem);
  if (!e) return base::Failf("unknown ecosystem {} ({} registered)", base::Quote(ecosystem), count);
  std::string base(baseURL.empty() ? std::string_view(e->defaultURL) : baseURL);
  if (base.empty()) return base::Failf("no registry URL configured for ecosystem: {}", ecosystem);
  if (!c) c = std::make_shared<const client::Client>(client::DefaultClient());
  return e->factory(std::move(base), std::move(c));
}

std::string DefaultURL(std::string_view ecosystem) {
  auto [e, count] = table::get().find(ecosystem);
  return e ? e->defaultURL : std::string();
}

std::string TrimBaseURL(std::string_view baseURL, std::string_view fallback) {
  std::string_view b = baseURL.empty() ? fallback : baseURL;
  if (b.ends_with('/')) b.remove_suffix(1);
  return std::string(b);
}

base::Error NotFound(const base::Error& err, std::string_view ecosystem, std::string_view name,
                     std::string_view version) {
  const client::HTTPError* h = err.Payload<client::HTTPError>();
  if (h && h->IsNotFound()) return client::NewNotFoundError(std::string(ecosystem), std::string(name), std::string(version));
  return err;
}

}  // namespace tarnwick::core
