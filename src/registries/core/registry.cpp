/*
 * Keeps one process-wide table that maps ecosystem names to a default URL and a factory, and
 * builds registry clients from it. The table fills itself from the built-in list on first use, and
 * later registrations add entries or replace them. Around New sit helpers the registry clients
 * share: trimming base URLs, mapping HTTP not-found errors, building escaped request URLs,
 * fetching JSON documents, and converting times and dependency lines.
 */
#include "registries/core/registry.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/args.h>
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "core/requests/request_paths.h"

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
    // A function-local static, so it is built once, on first use, even under concurrent first
    // calls.
    static table t;
    return t;
  }

  void put(Registration r) {
    std::unique_lock lock(mu_);
    // A registration under an existing name replaces it, so the last one wins, including over a
    // built-in.
    entries_[std::move(r.Name)] = entry{std::move(r.DefaultURL), std::move(r.Factory)};
  }

  // The entry and the count of names, read under one lock.
  std::pair<std::optional<entry>, size_t> find(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return {std::nullopt, entries_.size()};
    // A copy of the entry is returned, so the caller can run the factory after the lock is
    // released.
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
  // The count of registered names is included only to make the message clearer.
  if (!e) return base::Failf("unknown ecosystem {} ({} registered)", base::Quote(ecosystem), count);
  // An explicit base URL always overrides the default. A failure happens only when both are empty.
  std::string base(baseURL.empty() ? std::string_view(e->defaultURL) : baseURL);
  if (base.empty()) return base::Failf("no registry URL configured for ecosystem: {}", ecosystem);
  // A null client is replaced with a shared copy of the default client.
  if (!c) c = std::make_shared<const client::Client>(client::DefaultClient());
  return e->factory(std::move(base), std::move(c));
}

std::string DefaultURL(std::string_view ecosystem) {
  auto [e, count] = table::get().find(ecosystem);
  // An unknown ecosystem gives an empty text.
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
  // Only an HTTP not-found becomes a not-found error; every other error passes through unchanged.
  if (h && h->IsNotFound()) return client::NewNotFoundError(std::string(ecosystem), std::string(name), std::string(version));
  return err;
}

std::string FormatPURL(std::string_view type, std::string_view name, std::string_view version) {
  // Parts are inserted without escaping; an empty version drops the "@".
  if (version.empty()) return fmt::format("pkg:{}/{}", type, name);
  return fmt::format("pkg:{}/{}@{}", type, name, version);
}

base::Time PublishedTime(std::string_view text) {
  if (text.empty()) return {};
  auto t = base::ParseRFC3339(text);
  // An empty or unparseable time gives the zero Time, which SelectLatestVersion treats as undated.
  return t ? *t : base::Time{};
}

std::string JoinLicenses(std::span<const std::string> licenses) {
  std::string out;
  for (size_t i = 0; i < licenses.size(); ++i) {
    // The separator is a bare comma and empty licences are kept, so {"MIT", ""} gives "MIT,".
    if (i > 0) out += ",";
    out += licenses[i];
  }
  return out;
}

base::Time UnixSeconds(int64_t seconds) {
  // The limit is the int64 maximum divided by 1e9, about 9223372036 seconds. Values beyond it are
  // clamped to the extreme Time, keeping seconds times 1e9 within int64.
  constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (seconds > limit) return base::Time(base::Duration::max());
  if (seconds < -limit) return base::Time(base::Duration::min());
  return base::Time(std::chrono::seconds(seconds));
}

void SortByName(std::vector<Dependency>& deps) {
  // The sort is stable, so dependencies with the same name keep their input order.
  std::stable_sort(deps.begin(), deps.end(), [](const Dependency& a, const Dependency& b) { return a.Name < b.Name; });
}

std::pair<std::string, std::string> parseDependency(std::string_view line) {
  line = base::TrimSpace(line);
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return {std::string(line), {}};
  // Only the first space splits. "foo  >= 1.0" gives {"foo", ">= 1.0"}, "foo" gives {"foo", ""},
  // and a blank line gives two empty texts.
  return {std::string(line.substr(0, space)), std::string(base::TrimSpace(line.substr(space + 1)))};
}

base::Status GetDocument(const client::Client& c, const base::Context& ctx, std::string_view url,
                         std::string_view ecosystem, std::string_view name, std::string_view version,
                         boost::json::value& dst) {
  base::Status st = c.GetJSON(ctx, url, dst);
  if (!st) return base::Fail(NotFound(st.error(), ecosystem, name, version));
  return st;
}

namespace {
base::Error relativeSegment(std::string_view text) {
  return base::Error::New(fmt::format("invalid name or version {}: it has a relative path segment", base::Quote(text)));
}
}  // namespace

base::Result<std::string> EscapeRequestPath(std::string_view text) {
  for (std::string_view rest = text;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // Every segment is checked, so "a/../b" fails while "a/..b" and the empty segment in "a//b"
    // pass.
    if (seg == "." || seg == "..") return base::Fail(relativeSegment(text));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return handler::escapeUpstreamPath(text);
}

base::Result<std::string> EscapeRequestSegment(std::string_view text) {
  // Only the whole text is checked, because a segment carries no slashes of its own.
  if (text == "." || text == "..") return base::Fail(relativeSegment(text));
  return handler::escapeUpstreamSegment(text);
}

base::Result<std::string> RequestURL(std::string_view format, std::string_view baseURL,
                                     std::initializer_list<std::string_view> parts) {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  args.push_back(baseURL);
  for (std::string_view part : parts) {
    auto escaped = EscapeRequestPath(part);
    // The first part that fails escaping fails the whole URL, before any request is made.
    if (!escaped) return base::Fail(escaped.error());
    args.push_back(std::move(*escaped));
  }
  return fmt::vformat(fmt::string_view(format.data(), format.size()), args);
}

base::Status GetDocument(const client::Client& c, const base::Context& ctx, std::string_view format,
                         std::string_view baseURL, std::initializer_list<std::string_view> parts,
                         std::string_view ecosystem, std::string_view name, std::string_view version,
                         boost::json::value& dst) {
  auto url = RequestURL(format, baseURL, parts);
  if (!url) return base::Fail(url.error());
  return GetDocument(c, ctx, *url, ecosystem, name, version, dst);
}

}  // namespace tarnwick::core
