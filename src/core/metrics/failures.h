#pragma once
// The recent failures behind each failing metric series, kept so that an
// operator looking at a counter that went up can see what actually failed.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace tarnwick::metrics {

// Label name to label value; ordered by name, so a set of labels has one
// spelling however it was built.
using Labels = std::map<std::string, std::string, std::less<>>;

struct Failure {
  base::Time At;
  std::string PURL;
  std::string Filename;
  std::string URL;   // credentials, query and fragment removed
  std::string Path;  // the storage path
  std::string Error;  // URLs inside redacted the same way; empty without an error
};

// How many failures each series keeps, newest first.
inline constexpr size_t kFailuresPerSeries = 20;

// The stored failures of the series of metric with exactly these labels,
// newest first; empty when it never failed.
std::vector<Failure> RecentFailures(std::string_view metric, const Labels& labels);

}  // namespace tarnwick::metrics
