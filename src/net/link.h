#pragma once
// The Link header: "<target>; rel=next; x="y", <other>; ...". One reader
// for every place that follows or rewrites links (registry pagination,
// proxied page links), so they all agree on where a link ends: parameters
// run up to the next comma that is not inside a quoted string.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::net {

struct Link {
  std::string_view Target;  // between "<" and ">", as written, not resolved
  size_t TargetStart = 0;   // Target's offset in the header value
  std::string_view Params;  // the text after ">", up to the link's end
};

// Every link of one header value, in order. Text between links that is not
// a link (stray commas, junk) is skipped.
std::vector<Link> ParseLinks(std::string_view value);

// A link's parameters read with the parameter grammar of media types
// ("; name=value", values plain tokens or quoted strings, names folded to
// lower case); none when they do not parse.
std::optional<std::map<std::string, std::string>> LinkParams(std::string_view params);

// The relation tokens of a link: its "rel" lower-cased and split at white
// space. Empty when it has none or its parameters do not parse.
std::vector<std::string> LinkRelations(std::string_view params);

}  // namespace tarnwick::net
