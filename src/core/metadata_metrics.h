#pragma once
// The counters the metadata cache feeds. Like the artifact cache's, they
// forward to the process's metric set once it is part of the build; until
// then they count nothing, which changes no answer the cache gives.
#include <cstdint>
#include <string_view>

namespace tarnwick::handler::metadatametrics {

inline void RecordMetadataCacheHit(std::string_view, int64_t) {}
inline void RecordMetadataCacheMiss(std::string_view) {}

}  // namespace tarnwick::handler::metadatametrics
