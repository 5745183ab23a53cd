/*
 * Keeps up to kFailuresPerSeries recent failures for each metric series in a process-wide map
 * under one mutex, keyed by metric name and labels. recordFailure strips credentials, query and
 * fragment from the URL and from URLs found in the error text before storing. RecentFailures
 * returns a copy of one series' list.
 */
#include "core/metrics/failures.h"

#include <re2/re2.h>

#include <mutex>
#include <unordered_map>

#include "base/url.h"
#include "core/metrics/internal.h"

namespace tarnwick::metrics {
namespace {

constexpr std::string_view kUnparseable = "(unparseable URL)";

struct failureStore {
  std::mutex mu;
  std::unordered_map<std::string, std::vector<Failure>> lists;
};

failureStore& store() {
  // Allocated once and never freed, so code recording at exit never meets a destroyed store.
  static failureStore* s = new failureStore;
  return *s;
}

const RE2& urlPattern() {
  // A scheme, then ://, then everything up to whitespace, a quote or an angle bracket.
  static const RE2* re = new RE2(R"([a-zA-Z][a-zA-Z0-9+.\-]*://[^\s"'<>]+)");
  return *re;
}

}  // namespace

std::string labelKey(const Labels& labels) {
  std::string key;
  for (const auto& [name, value] : labels) {
    key += name;
    key.push_back('=');
    key += value;
    key.push_back(',');
  }
  return key;
}

std::string failureKey(std::string_view metric, const Labels& labels) {
  std::string key(metric);
  key.push_back('{');
  key += labelKey(labels);
  key.push_back('}');
  return key;
}

std::string redactURL(std::string_view raw) {
  if (raw.empty()) return {};
  auto u = base::ParseURL(raw);
  if (!u) return std::string(kUnparseable);
  u->User.reset();
  u->RawQuery.clear();
  u->ForceQuery = false;
  u->Fragment.clear();
  u->RawFragment.clear();
  return u->String();
}

std::string redactURLsIn(std::string_view text) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  while (pos <= text.size() && urlPattern().Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) {
    size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += redactURL(std::string_view(match.data(), match.size()));
    // The pattern never matches empty text, so this always moves on.
    pos = start + match.size();
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

void recordFailure(std::string_view metric, const Labels& labels, std::string_view purl, std::string_view filename,
                   std::string_view url, std::string_view path, const base::Error& err) {
  Failure f{base::Now(), std::string(purl), std::string(filename), redactURL(url), std::string(path), {}};
  if (err) f.Error = redactURLsIn(err.Message());
  std::string key = failureKey(metric, labels);

  failureStore& s = store();
  std::lock_guard lock(s.mu);
  std::vector<Failure>& list = s.lists[key];
  // Newest first; the oldest falls out once the list is full.
  if (list.size() >= kFailuresPerSeries) list.resize(kFailuresPerSeries - 1);
  list.insert(list.begin(), std::move(f));
}

std::vector<Failure> RecentFailures(std::string_view metric, const Labels& labels) {
  std::string key = failureKey(metric, labels);
  failureStore& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.lists.find(key);
  if (it == s.lists.end()) return {};
  // Copied under the lock, so the caller's list does not change as new failures arrive.
  return it->second;
}

}  // namespace tarnwick::metrics
