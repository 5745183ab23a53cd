/*
 * Implements the collectors, the registry and the text writer. An update goes through `with`,
 * which first looks in the calling thread's memo of recent series, then in the series table under
 * its own shard's shared lock, and only then falls to `withAll`, which locks every shard
 * exclusively to create the series. `Collect` reads the table under one shard's lock and adds up
 * the per-shard slots, turning per-bucket histogram counts into cumulative ones. `Gather` copies
 * the collector list, collects each one and sorts the families by name. `WriteText` turns the
 * families into exposition lines.
 */
#include "core/metrics/registry.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <numeric>
#include <set>

#include "base/log.h"

namespace tarnwick::metrics {
namespace {

// Orders a span of views the same way `std::vector<std::string>`'s `operator<` orders vectors, so
// mixed lookups agree with the map's own order; a proper prefix sorts first, e.g. {"a"} against
// {"a","b"} gives -1.
int compareSpan(std::span<const std::string_view> a, std::span<const std::string> b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = a[i].compare(b[i]); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// Label values in the exposition: backslash, double quote and line feed
// are escaped, everything else (any UTF-8) is written as it is.
void appendLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
}

// Help texts escape only backslash and line feed.
void appendHelp(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

void appendValue(std::string& out, double v) { base::AppendGoFloat(out, v); }

void appendUint(std::string& out, uint64_t v) { out += std::to_string(v); }

// name{a="x",b="y"} or name{a="x",le="0.5"}; no braces for no labels.
void appendSeries(std::string& out, std::string_view name, std::string_view suffix, const std::vector<LabelPair>& labels,
                  std::string_view le = {}) {
  out += name;
  out += suffix;
  // With no labels and no `le`, the series is the bare name, e.g. "name_count 7".
  if (labels.empty() && le.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const LabelPair& l : labels) {
    if (!first) out.push_back(',');
    first = false;
    out += l.Name;
    out += "=\"";
    appendLabelValue(out, l.Value);
    out.push_back('"');
  }
  // `le` always comes after the collector's own labels.
  if (!le.empty()) {
    if (!first) out.push_back(',');
    out += "le=\"";
    out += le;
    out.push_back('"');
  }
  out.push_back('}');
}

std::string_view typeName(MetricType t) {
  switch (t) {
    case MetricType::Counter: return "counter";
    case MetricType::Gauge: return "gauge";
    case MetricType::Histogram: return "histogram";
    case MetricType::Summary: return "summary";
    // Untyped breaks out to the final return; an out-of-range value would also land there.
    case MetricType::Untyped: break;
  }
  return "untyped";
}

// The series a thread updated lately, by collector and label values. Each
// key is the values, each behind its length; longer keys are not kept.
struct seriesMemo {
  // For example, the values "npm" and "200" take 1+3+1+3 = 8 bytes.
  static constexpr size_t kKey = 96;
  static constexpr size_t kEntries = 16;
  struct key {
    std::array<char, kKey> bytes;
    size_t len = 0;
    bool make(std::span<const std::string_view> values) {
      len = 0;
      for (std::string_view v : values) {
        // Each length is one byte, hence the 255 limit. The prefixes keep {"ab","c"} apart from
        // {"a","bc"}. A set that does not fit is not remembered and goes through the table on
        // every update.
        if (v.size() > 255 || len + 1 + v.size() > kKey) return false;
        bytes[len++] = static_cast<char>(v.size());
        std::copy(v.begin(), v.end(), bytes.begin() + len);
        len += v.size();
      }
      return true;
    }
    // Bytes past `len` are never written, so only the first `len` bytes take part in the
    // comparison.
    bool operator==(const key& o) const { return len == o.len && std::equal(bytes.begin(), bytes.begin() + len, o.bytes.begin()); }
  };
  struct entry {
    uint64_t owner = 0;  // collector ids start at 1
    key k;
    void* s = nullptr;
  };
  // Entries are replaced round-robin through `next`, whether or not they are still in use.
  std::array<entry, kEntries> entries;
  size_t next = 0;
};

seriesMemo& memo() {
  // Thread-local, so lookups need no lock; the 16 entries are shared by every collector the thread
  // updates.
  thread_local seriesMemo m;
  return m;
}

uint64_t nextCollectorID() {
  // Starting at 1 means an unused memo entry (owner 0) matches no collector.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Collector::series* Collector::remembered(std::span<const std::string_view> values) const {
  if (type_ == MetricType::Gauge) return nullptr;  // a gauge's series may be deleted
  seriesMemo::key k;
  if (!k.make(values)) return nullptr;
  // A match needs both the collector id and the key, so two collectors with equal label values
  // never share an entry.
  for (const seriesMemo::entry& e : memo().entries) {
    if (e.owner == id_ && e.k == k) return static_cast<series*>(e.s);
  }
  return nullptr;
}

void Collector::remember(std::span<const std::string_view> values, series* s) const {
  if (type_ == MetricType::Gauge) return;
  seriesMemo::key k;
  if (!k.make(values)) return;
  seriesMemo& m = memo();
  // Overwrites the oldest entry; an evicted series is found again through the table.
  m.entries[m.next] = seriesMemo::entry{id_, k, s};
  m.next = (m.next + 1) % seriesMemo::kEntries;
}

// `keyLess` is transparent, so `series_.find` can take a span of views without building a vector
// of strings.
bool Collector::keyLess::operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const {
  return compareSpan(b, a) > 0;
}
bool Collector::keyLess::operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const {
  return compareSpan(a, b) < 0;
}

Collector::series::series(size_t buckets) {
  // Counters and gauges pass 0 and keep a null `counts` with `stride` 0.
  if (buckets == 0) return;
  // Rounds a row up to whole cache lines, counted in `uint64_t`s. For `DefBuckets`, 11 bounds + 1
  // = 12 counts = 96 bytes, which rounds to 128 bytes, so `stride` is 16.
  stride = (buckets * sizeof(uint64_t) + kLine - 1) / kLine * (kLine / sizeof(uint64_t));
  // Aligned allocation puts row 0 on a line boundary; the deleter frees it with the matching
  // aligned delete.
  auto* p = static_cast<uint64_t*>(::operator new[](kShards * stride * sizeof(uint64_t), std::align_val_t(kLine)));
  std::fill_n(p, kShards * stride, uint64_t{0});
  counts = {p, [](uint64_t* q) { ::operator delete[](q, std::align_val_t(kLine)); }};
}

double Collector::series::total() const {
  double v = 0;
  // After a gauge `Set`, only one slot is non-zero, so the total is the set value plus later
  // `Add`s.
  for (const slot& s : slots) v += s.value.load(std::memory_order_relaxed);
  return v;
}

size_t Collector::shard() {
  static std::atomic<size_t> next{0};
  // A thread picks its shard once, round-robin; the 17th thread to call shares shard 0.
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return mine;
}

template <typename Fn>
void Collector::with(std::span<const std::string_view> values, Fn&& fn) {
  if (values.size() != labels_.size()) return;
  const size_t sh = shard();
  // The pointer from the memo stays valid without a lock only because `remembered` is skipped for
  // gauges, and `erase` is reached only through `GaugeVec::Delete`.
  if (series* s = remembered(values)) {
    fn(*s, sh);
    return;
  }
  {
    // Table changes take every shard's lock exclusively, so this shared lock excludes them while
    // threads on other shards go on.
    std::shared_lock lock(locks_[sh].mu);
    auto it = series_.find(values);
    if (it != series_.end()) {
      remember(values, it->second.get());
      fn(*it->second, sh);
      return;
    }
  }
  // The shared lock is already released here, so another thread may create the same series first;
  // `withAll` looks it up again.
  withAll(values, std::forward<Fn>(fn));
}

template <typename Fn>
void Collector::withAll(std::span<const std::string_view> values, Fn&& fn) {
  if (values.size() != labels_.size()) return;
  std::array<std::unique_lock<std::shared_mutex>, kShards> all;
  // Every caller locks in index order 0 to 15, so two `withAll` or `erase` calls cannot deadlock
  // each other.
  for (size_t i = 0; i < kShards; ++i) all[i] = std::unique_lock(locks_[i].mu);
  auto it = series_.find(values);
  if (it == series_.end()) {
    // A histogram keeps one count per bound plus one for +Inf.
    const size_t buckets = type_ == MetricType::Histogram ? buckets_.size() + 1 : 0;
    it = series_.emplace(std::vector<std::string>(values.begin(), values.end()), std::make_unique<series>(buckets)).first;
  }
  fn(*it->second, shard());
}

Collector::Collector(std::string name, std::string help, MetricType type, std::vector<std::string> labels,
                     std::vector<double> buckets)
    : buckets_(std::move(buckets)),
      name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      id_(nextCollectorID()),
      labels_(std::move(labels)) {
  sorted_.resize(labels_.size());
  // For example, labels {"status","ecosystem"} give `sorted_` {1,0}.
  std::iota(sorted_.begin(), sorted_.end(), size_t{0});
  std::stable_sort(sorted_.begin(), sorted_.end(), [&](size_t a, size_t b) { return labels_[a] < labels_[b]; });
  // A metric without labels has its one series from the start, at zero.
  if (labels_.empty()) with({}, [](series&, size_t) {});
}

bool Collector::erase(std::span<const std::string_view> values) {
  std::array<std::unique_lock<std::shared_mutex>, kShards> all;
  for (size_t i = 0; i < kShards; ++i) all[i] = std::unique_lock(locks_[i].mu);
  auto it = series_.find(values);
  if (it == series_.end()) return false;
  series_.erase(it);
  return true;
}

MetricFamily Collector::Collect() const {
  MetricFamily f{name_, help_, type_, {}};
  // Any one shard's lock keeps the table as it is.
  std::shared_lock lock(locks_[0].mu);
  f.Metrics.reserve(series_.size());
  for (const auto& [values, s] : series_) {
    Metric m;
    m.Labels.reserve(values.size());
    // Labels come out in name order, whatever order they were declared in.
    for (size_t i : sorted_) m.Labels.push_back({labels_[i], values[i]});
    if (type_ == MetricType::Histogram) {
      // Each slot is read whole under its lock, so every observation counts
      // in its bucket, the count and the sum, or in none of them.
      std::vector<uint64_t> counts(buckets_.size() + 1, 0);
      double sum = 0;
      for (size_t sh = 0; sh < kShards; ++sh) {
        // This is the same lock `Observe` holds, so a slot's row and sum are read together.
        std::lock_guard slock(s->slots[sh].mu);
        const uint64_t* row = s->row(sh);
        for (size_t i = 0; i < counts.size(); ++i) counts[i] += row[i];
        sum += s->slots[sh].sum;
      }
      // Per-bucket counts become cumulative. For example, bounds {0.1,1} with counts {2,3,1} give
      // 0.1:2 and 1:5, and a `SampleCount` of 6.
      uint64_t cum = 0;
      m.Buckets.reserve(buckets_.size());
      for (size_t i = 0; i < buckets_.size(); ++i) {
        cum += counts[i];
        m.Buckets.push_back({buckets_[i], cum});
      }
      m.SampleCount = cum + counts.back();
      m.SampleSum = sum;
    } else {
      m.Value = s->total();
    }
    f.Metrics.push_back(std::move(m));
  }
  // The sort works on copies, so it runs without the lock.
  lock.unlock();
  // Series in the order of their label values taken in label-name order.
  std::sort(f.Metrics.begin(), f.Metrics.end(), [](const Metric& a, const Metric& b) {
    for (size_t i = 0; i < a.Labels.size() && i < b.Labels.size(); ++i) {
      if (int c = a.Labels[i].Value.compare(b.Labels[i].Value); c != 0) return c < 0;
    }
    // Series of one collector have equal label counts, so this tie-break only applies across
    // differing counts.
    return a.Labels.size() < b.Labels.size();
  });
  return f;
}

void CounterVec::Add(LabelValues values, double delta) {
  // Written as `!(delta >= 0)` so that NaN is dropped too.
  if (!(delta >= 0)) return;
  with(std::span(values.begin(), values.size()),
       [&](series& s, size_t sh) { s.slots[sh].value.fetch_add(delta, std::memory_order_relaxed); });
}

// The value goes to the caller's slot and every other slot is cleared, with
// every shard locked so that no Add or other Set comes between. Gauges are
// set by background passes and state changes, rarely enough for that.
void GaugeVec::Set(LabelValues values, double v) {
  withAll(std::span(values.begin(), values.size()), [&](series& s, size_t sh) {
    for (size_t i = 0; i < kShards; ++i) {
      if (i != sh) s.slots[i].value.store(0, std::memory_order_relaxed);
    }
    s.slots[sh].value.store(v, std::memory_order_relaxed);
  });
}

// Gauges skip the memo, so each `Add` takes the shard lock and may create the series.
void GaugeVec::Add(LabelValues values, double delta) {
  with(std::span(values.begin(), values.size()),
       [&](series& s, size_t sh) { s.slots[sh].value.fetch_add(delta, std::memory_order_relaxed); });
}

bool GaugeVec::Delete(LabelValues values) { return erase(std::span(values.begin(), values.size())); }

void HistogramVec::Observe(LabelValues values, double v) {
  // The first bucket whose upper bound is not below v; past the last, +Inf.
  size_t i = static_cast<size_t>(std::lower_bound(buckets_.begin(), buckets_.end(), v) - buckets_.begin());
  with(std::span(values.begin(), values.size()), [&](series& s, size_t sh) {
    slot& sl = s.slots[sh];
    std::lock_guard lock(sl.mu);
    ++s.row(sh)[i];
    sl.sum += v;
  });
}

base::Status Registry::Register(std::span<Collector* const> collectors) {
  std::lock_guard lock(mu_);
  // Existing names and the batch go into one set, so a name repeated within the batch also fails,
  // and nothing is appended until every name has passed.
  std::set<std::string_view> names;
  for (const Collector* c : collectors_) names.insert(c->Name());
  for (const Collector* c : collectors) {
    if (!names.insert(c->Name()).second) {
      return base::Failf("duplicate metrics collector registration attempted: {}", c->Name());
    }
  }
  collectors_.insert(collectors_.end(), collectors.begin(), collectors.end());
  return base::Ok();
}

base::Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<Collector*> cs;
  {
    std::lock_guard lock(mu_);
    // Collectors are collected outside the mutex, so `Register` never waits on a scrape.
    cs = collectors_;
  }
  std::vector<MetricFamily> out;
  out.reserve(cs.size());
  for (const Collector* c : cs) {
    MetricFamily f = c->Collect();
    // A labelled collector has no series until its first update, so it is left out until then.
    if (!f.Metrics.empty()) out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.Name < b.Name; });
  return out;
}

std::string WriteText(std::span<const MetricFamily> families) {
  std::string out;
  for (const MetricFamily& f : families) {
    if (f.Metrics.empty()) continue;
    out += "# HELP ";
    out += f.Name;
    out.push_back(' ');
    appendHelp(out, f.Help);
    out += "\n# TYPE ";
    out += f.Name;
    out.push_back(' ');
    out += typeName(f.Type);
    out.push_back('\n');
    for (const Metric& m : f.Metrics) {
      // A summary gets only its `_sum` and `_count` lines, with no quantiles.
      if (f.Type == MetricType::Histogram || f.Type == MetricType::Summary) {
        if (f.Type == MetricType::Histogram) {
          std::string le;
          for (const Bucket& b : m.Buckets) {
            le.clear();
            appendValue(le, b.UpperBound);
            appendSeries(out, f.Name, "_bucket", m.Labels, le);
            out.push_back(' ');
            appendUint(out, b.CumulativeCount);
            out.push_back('\n');
          }
          // The +Inf bucket always equals `SampleCount`.
          appendSeries(out, f.Name, "_bucket", m.Labels, "+Inf");
          out.push_back(' ');
          appendUint(out, m.SampleCount);
          out.push_back('\n');
        }
        appendSeries(out, f.Name, "_sum", m.Labels);
        out.push_back(' ');
        appendValue(out, m.SampleSum);
        out.push_back('\n');
        appendSeries(out, f.Name, "_count", m.Labels);
        out.push_back(' ');
        appendUint(out, m.SampleCount);
        out.push_back('\n');
        continue;
      }
      appendSeries(out, f.Name, "", m.Labels);
      out.push_back(' ');
      appendValue(out, m.Value);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace tarnwick::metrics
