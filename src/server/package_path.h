#pragma once
// Package paths inside URLs: the part of a route after the ecosystem, taken
// as one wildcard and split into segments, validated so that no endpoint
// ever sees a parent-directory segment, a NUL or a control character,
// however many times it was percent-encoded.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::net {
struct Request;
}
namespace tarnwick::database {
class DB;
}

namespace tarnwick::server {

inline constexpr size_t kMaxPackagePath = 512;

// The segments of the request's trailing wildcard, or an error whose text
// is meant for the client.
base::Result<std::vector<std::string>> packagePathSegments(const net::Request& r);
base::Status validatePackagePath(std::string_view text, bool escaped);
std::vector<std::string> splitWildcardPath(std::string_view text, bool escaped);
std::string decodePathSegment(std::string_view segment);
// The longest prefix of segments that names a stored package, and the rest.
std::pair<std::string, std::vector<std::string>> resolvePackageName(database::DB& db, std::string_view ecosystem,
                                                                    const std::vector<std::string>& segments);

}  // namespace tarnwick::server
