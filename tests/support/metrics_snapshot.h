#pragma once
// Metric snapshots made from families written out in a test, through the
// same gathering the pages use, so what the views read is what a real
// registry would give.
#include <string>
#include <utility>
#include <vector>

#include "core/metrics/snapshot.h"

namespace testsupport {

class FixedGatherer : public tarnwick::metrics::Gatherer {
 public:
  explicit FixedGatherer(std::vector<tarnwick::metrics::MetricFamily> families) : families_(std::move(families)) {}
  tarnwick::base::Result<std::vector<tarnwick::metrics::MetricFamily>> Gather() const override { return families_; }

 private:
  std::vector<tarnwick::metrics::MetricFamily> families_;
};

// A counter or gauge series.
inline tarnwick::metrics::Metric Series(std::vector<tarnwick::metrics::LabelPair> labels, double value) {
  tarnwick::metrics::Metric m;
  m.Labels = std::move(labels);
  m.Value = value;
  return m;
}

// A histogram series.
inline tarnwick::metrics::Metric Observed(std::vector<tarnwick::metrics::LabelPair> labels, uint64_t count,
                                          double sum) {
  tarnwick::metrics::Metric m;
  m.Labels = std::move(labels);
  m.SampleCount = count;
  m.SampleSum = sum;
  return m;
}

inline tarnwick::metrics::MetricFamily Family(std::string name, tarnwick::metrics::MetricType type,
                                              std::vector<tarnwick::metrics::Metric> series) {
  return {std::move(name), "", type, std::move(series)};
}

inline tarnwick::metrics::Snapshot SnapshotOf(std::vector<tarnwick::metrics::MetricFamily> families) {
  auto s = tarnwick::metrics::GatherFrom(FixedGatherer(std::move(families)));
  return std::move(*s);
}

}  // namespace testsupport
