#include "core/metrics/snapshot.h"

#include <algorithm>

#include "core/metrics/internal.h"
#include "core/metrics/metrics.h"

namespace tarnwick::metrics {
namespace {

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
  return it == Labels.end() ? std::string() : it->second;
}

double Sample::Mean() const { return Count == 0 ? 0 : Sum / static_cast<double>(Count); }

std::vector<Sample> Snapshot::Samples(std::string_view family) const {
  auto it = families.find(family);
  if (it == families.end()) return {};
  std::vector<std::pair<std::string, const Sample*>> keyed;
  keyed.reserve(it->second.size());
  for (const Sample& s : it->second) keyed.emplace_back(labelKey(s.Labels), &s);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Sample> out;
  out.reserve(keyed.size());
  for (const auto& [key, s] : keyed) out.push_back(*s);
  return out;
}

double Snapshot::Mean(std::string_view family) const {
  auto it = families.find(family);
  if (it == families.end()) return 0;
  double sum = 0;
  uint64_t count = 0;
  for (const Sample& s : it->second) {
    sum += s.Sum;
    count += s.Count;
  }
  return count == 0 ? 0 : sum / static_cast<double>(count);
}

std::map<std::string, double> Snapshot::SumBy(std::string_view family, std::string_view label) const {
  std::map<std::string, double> out;
  auto it = families.find(family);
  if (it == families.end()) return out;
  for (const Sample& s : it->second) out[s.Label(label)] += s.Value;
  return out;
}

base::Result<Snapshot> GatherFrom(const Gatherer& gatherer) {
  auto gathered = gatherer.Gather();
  if (!gathered) return base::Fail(gathered.error(), "gathering metrics");
  Snapshot snap;
  for (const MetricFamily& f : *gathered) {
    std::vector<Sample>& list = snap.families[f.Name];
    list.reserve(list.size() + f.Metrics.size());
    for (const Metric& m : f.Metrics) list.push_back(sampleOf(m, f.Type));
  }
  return snap;
}

base::Result<Snapshot> Gather() { return GatherFrom(DefaultRegistry()); }

}  // namespace tarnwick::metrics
