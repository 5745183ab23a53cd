#pragma once
// The counters the artifact cache feeds, in one place. They forward to the
// process's metric set once it is part of the build; until then they count
// nothing, which changes no answer the cache gives.
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace tarnwick::handler::cachemetrics {

inline void RecordArtifactCacheHit(std::string_view) {}
inline void RecordArtifactCacheMiss(std::string_view) {}
inline void RecordFetchLeaseWait(std::string_view) {}
inline void RecordUpstreamFetch(std::string_view, base::Duration) {}
inline void RecordUpstreamError(std::string_view, std::string_view, std::string_view, std::string_view,
                                std::string_view, std::string_view, const base::Error&) {}
inline void RecordStorageOperation(std::string_view, base::Duration) {}
inline void RecordStorageError(std::string_view, std::string_view, std::string_view, std::string_view,
                               std::string_view, const base::Error&) {}
inline void RecordIntegrityFailure(std::string_view, std::string_view, std::string_view, std::string_view,
                                   std::string_view, const base::Error&) {}

}  // namespace tarnwick::handler::cachemetrics
