#include "core/metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include "base/log.h"

namespace tarnwick::metrics {
namespace {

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
    case MetricType::Untyped: break;
  }
  return "untyped";
}

}  // namespace

bool Collector::keyLess::operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const {
  return compareSpan(b, a) > 0;
}
bool Collector::keyLess::operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const {
  return compareSpan(a, b) < 0;
}

template <typename Fn>
void Collector::with(std::span<const std::string_view> values, Fn&& fn) {
  if (values.size() != labels_.size()) return;
  {
    std::shared_lock lock(mu_);
    auto it = series_.find(values);
    if (it != series_.end()) {
      fn(*it->second);
      return;
    }
  }
  std::unique_lock lock(mu_);
  auto it = series_.find(values);
  if (it == series_.end()) {
    auto s = std::make_unique<series>();
    if (type_ == MetricType::Histogram) s->counts.assign(buckets_.size() + 1, 0);
    it = series_.emplace(std::vector<std::string>(values.begin(), values.end()), std::move(s)).first;
  }
  fn(*it->second);
}

Collector::Collector(std::string name, std::string help, MetricType type, std::vector<std::string> labels,
                     std::vector<double> buckets)
    : buckets_(std::move(buckets)), name_(std::move(name)), help_(std::move(help)), type_(type), labels_(std::move(labels)) {
  sorted_.resize(labels_.size());
  std::iota(sorted_.begin(), sorted_.end(), size_t{0});
  std::stable_sort(sorted_.begin(), sorted_.end(), [&](size_t a, size_t b) { return labels_[a] < labels_[b]; });
  // A metric without labels has its one series from the start, at zero.
  if (labels_.empty()) with({}, [](series&) {});
}

bool Collector::erase(std::span<const std::string_view> values) {
  std::unique_lock lock(mu_);
  auto it = series_.find(values);
  if (it == series_.end()) return false;
  series_.erase(it);
  return true;
}

MetricFamily Collector::Collect() const {
  MetricFamily f{name_, help_, type_, {}};
  std::shared_lock lock(mu_);
  f.Metrics.reserve(series_.size());
  for (const auto& [values, s] : series_) {
    Metric m;
    m.Labels.reserve(values.size());
    for (size_t i : sorted_) m.Labels.push_back({labels_[i], values[i]});
    if (type_ == MetricType::Histogram) {
      std::lock_guard slock(s->mu);
      uint64_t cum = 0;
      m.Buckets.reserve(buckets_.size());
      for (size_t i = 0; i < buckets_.size(); ++i) {
        cum += s->counts[i];
        m.Buckets.push_back({buckets_[i], cum});
      }
      m.SampleCount = cum + s->counts.back();
      m.SampleSum = s->sum;
    } else {
      m.Value = s->value.load(std::memory_order_relaxed);
    }
    f.Metrics.push_back(std::move(m));
  }
  lock.unlock();
  // Series in the order of their label values taken in label-name order.
  std::sort(f.Metrics.begin(), f.Metrics.end(), [](const Metric& a, const Metric& b) {
    for (size_t i = 0; i < a.Labels.size() && i < b.Labels.size(); ++i) {
      if (int c = a.Labels[i].Value.compare(b.Labels[i].Value); c != 0) return c < 0;
    }
    return a.Labels.size() < b.Labels.size();
  });
  return f;
}

void CounterVec::Add(LabelValues values, double delta) {
  if (!(delta >= 0)) return;
  with(std::span(values.begin(), values.size()), [&](series& s) { s.value.fetch_add(delta, std::memory_order_relaxed); });
}

void GaugeVec::Set(LabelValues values, double v) {
  with(std::span(values.begin(), values.size()), [&](series& s) { s.value.store(v, std::memory_order_relaxed); });
}

void GaugeVec::Add(LabelValues values, double delta) {
  with(std::span(values.begin(), values.size()), [&](series& s) { s.value.fetch_add(delta, std::memory_order_relaxed); });
}

bool GaugeVec::Delete(LabelValues values) { return erase(std::span(values.begin(), values.size())); }

void HistogramVec::Observe(LabelValues values, double v) {
  // The first bucket whose upper bound is not below v; past the last, +Inf.
  size_t i = static_cast<size_t>(std::lower_bound(buckets_.begin(), buckets_.end(), v) - buckets_.begin());
  with(std::span(values.begin(), values.size()), [&](series& s) {
    std::lock_guard lock(s.mu);
    ++s.counts[i];
    s.sum += v;
  });
}

base::Status Registry::Register(std::span<Collector* const> collectors) {
  std::lock_guard lock(mu_);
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
    cs = collectors_;
  }
  std::vector<MetricFamily> out;
  out.reserve(cs.size());
  for (const Collector* c : cs) {
    MetricFamily f = c->Collect();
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
