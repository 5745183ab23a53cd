#pragma once
// Media types as Content-Type and Accept carry them.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::net {

// "type/subtype" with its "; name=value" parameters: the type and the
// parameter names lower-cased, quoted values unescaped.
struct MediaType {
  std::string type;
  std::map<std::string, std::string> params;
};
// Nothing when any piece is malformed or a parameter is given twice, so a
// garbled element is ignored as a whole; a trailing ";" is tolerated.
std::optional<MediaType> ParseMediaType(std::string_view text);

}  // namespace tarnwick::net
