/*
 * Copies gathered metric families into plain samples that pages can query by family name.
 * GatherFrom reads every family from a Gatherer and turns each metric into a Sample, keeping only
 * the value for counters, gauges and untyped series, or the count and sum for histograms and
 * summaries. Once all are in, it records a label-key order for each family whose samples did not
 * arrive sorted. Samples and Sorted then walk that order, and Mean and SumBy add up a family's
 * samples in arrival order.
 */
#include "core/metrics/snapshot.h"

#include <algorithm>
#include <numeric>

#include "core/metrics/internal.h"
#include "core/metrics/metrics.h"

namespace tarnwick::metrics {
namespace {

// Labels are copied for every type. Fields the switch does not set stay at their zero defaults, so
// a histogram's Value reads 0 and a gauge's Count and Sum read 0.
Sample sampleOf(const Metric& m, MetricType type) {
  Sample s;
  for (const LabelPair& l : m.Labels) s.Labels[l.Name] = l.Value;
  switch (type) {
    case MetricType::Counter:
    case MetricType::Gauge:
    case MetricType::Untyped:
      s.Value = m.Value;
      break;
    case MetricType::Histogram:
    case MetricType::Summary:
      s.Count = m.SampleCount;
      s.Sum = m.SampleSum;
      break;
  }
  return s;
}

}  // namespace

std::string Sample::Label(std::string_view name) const {
  auto it = Labels.find(name);
  // Returns a copy, so an absent label and a label set to "" look the same to the caller.
  return it == Labels.end() ? std::string() : it->second;
}

// A series with no observations gives 0 rather than dividing by zero.
double Sample::Mean() const { return Count == 0 ? 0 : Sum / static_cast<double>(Count); }

std::vector<Sample> Snapshot::Samples(std::string_view family) const {
  // The returned pointers point into this snapshot's own vectors, so each copy below is taken
  // before this method returns.
  std::vector<const Sample*> sorted = Sorted(family);
  std::vector<Sample> out;
  out.reserve(sorted.size());
  for (const Sample* s : sorted) out.push_back(*s);
  return out;
}

std::vector<const Sample*> Snapshot::Sorted(std::string_view name) const {
  auto it = families.find(name);
  if (it == families.end()) return {};
  const family& f = it->second;
  std::vector<const Sample*> out;
  out.reserve(f.samples.size());
  // An empty index means the samples arrived already in label order, so their storage order is
  // used as it stands.
  if (f.sorted.empty()) {
    for (const Sample& s : f.samples) out.push_back(&s);
  } else {
    for (uint32_t i : f.sorted) out.push_back(&f.samples[i]);
  }
  return out;
}

// The sums and counts of all series are added before dividing, which weights each series by its
// count. With series of (sum 10, count 1) and (sum 2, count 4), the result is 12/5 = 2.4, not the
// average of the two means.
double Snapshot::Mean(std::string_view family) const {
  auto it = families.find(family);
  if (it == families.end()) return 0;
  double sum = 0;
  uint64_t count = 0;
  for (const Sample& s : it->second.samples) {
    sum += s.Sum;
    count += s.Count;
  }
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

std::map<std::string, double> Snapshot::SumBy(std::string_view family, std::string_view label) const {
  std::map<std::string, double> out;
  auto it = families.find(family);
  if (it == families.end()) return out;
  for (const Sample& s : it->second.samples) out[s.Label(label)] += s.Value;
  return out;
}

base::Result<Snapshot> GatherFrom(const Gatherer& gatherer) {
  auto gathered = gatherer.Gather();
  if (!gathered) return base::Fail(gathered.error(), "gathering metrics");
  Snapshot snap;
  for (const MetricFamily& f : *gathered) {
    // Two gathered families with the same name add to one list rather than replacing it.
    std::vector<Sample>& list = snap.families[f.Name].samples;
    list.reserve(list.size() + f.Metrics.size());
    for (const Metric& m : f.Metrics) list.push_back(sampleOf(m, f.Type));
  }
  // Registries mostly give their series in this order already; only a
  // family that is not gets its positions sorted.
  for (auto& [name, f] : snap.families) {
    std::vector<std::string> keys;
    keys.reserve(f.samples.size());
    for (const Sample& s : f.samples) keys.push_back(labelKey(s.Labels));
    // A family that is already in order keeps an empty index, which Sorted reads as arrival order.
    if (std::is_sorted(keys.begin(), keys.end())) continue;
    f.sorted.resize(keys.size());
    std::iota(f.sorted.begin(), f.sorted.end(), uint32_t{0});
    // Sorts positions, not samples. With keys ["b","a","c"] the index becomes [1,0,2]. The stable
    // sort keeps equal keys in the order they came.
    std::stable_sort(f.sorted.begin(), f.sorted.end(), [&keys](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  }
  return snap;
}

base::Result<Snapshot> Gather() { return GatherFrom(DefaultRegistry()); }

}  // namespace tarnwick::metrics
