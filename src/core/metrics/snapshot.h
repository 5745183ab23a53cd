#pragma once
// A read-only copy of every gathered series, for pages that show figures
// (request counts, mean latencies, bytes by ecosystem) without parsing the
// text exposition.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/metrics/failures.h"
#include "core/metrics/registry.h"

namespace tarnwick::metrics {

struct Sample {
  metrics::Labels Labels;
  double Value = 0;    // counters, gauges, untyped series
  uint64_t Count = 0;  // histograms and summaries
  double Sum = 0;      // histograms and summaries

  // The value of the named label; empty when absent.
  std::string Label(std::string_view name) const;
  // Sum / Count, 0 without observations.
  double Mean() const;
};

class Snapshot {
 public:
  // A copy of the family's samples sorted by their label sets; empty for a
  // family that was not gathered.
  std::vector<Sample> Samples(std::string_view family) const;
  // The same samples in the same order without copying them: pointers into
  // this snapshot, for a reader that walks many families on every request.
  std::vector<const Sample*> Sorted(std::string_view family) const;
  // The mean observation over all series of a histogram family; 0 without
  // observations.
  double Mean(std::string_view family) const;
  // The family's values added up per value of one label; series without the
  // label count under "".
  std::map<std::string, double> SumBy(std::string_view family, std::string_view label) const;

 private:
  friend base::Result<Snapshot> GatherFrom(const Gatherer& gatherer);
  struct family {
    std::vector<Sample> samples;  // in the order the gatherer gave them
    // Positions in the order of their label sets, worked out once when
    // gathered; empty when that is the order they came in.
    std::vector<uint32_t> sorted;
  };
  std::map<std::string, family, std::less<>> families;
};

// Fails with "gathering metrics: <cause>" when the gatherer fails.
base::Result<Snapshot> GatherFrom(const Gatherer& gatherer);
// GatherFrom the registry that /metrics serves.
base::Result<Snapshot> Gather();

}  // namespace tarnwick::metrics
