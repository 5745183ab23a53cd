#pragma once
// Shared by the files of the metrics package only.
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/metrics/failures.h"

namespace tarnwick::metrics {

// "a=1,b=2," with names in byte order; empty for no labels.
std::string labelKey(const Labels& labels);
// metric{labelKey}
std::string failureKey(std::string_view metric, const Labels& labels);

// Scheme, host and path only; "(unparseable URL)" for text that is no URL.
std::string redactURL(std::string_view raw);
// Every URL-looking run inside text replaced by its redactURL form.
std::string redactURLsIn(std::string_view text);

void recordFailure(std::string_view metric, const Labels& labels, std::string_view purl, std::string_view filename,
                   std::string_view url, std::string_view path, const base::Error& err);

}  // namespace tarnwick::metrics
