#pragma once
// Holding what the server writes against what the API document says it
// writes: the members of a record, in order, on both sides.
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

namespace testsupport {

// The member names of a JSON object, in the order written.
inline std::vector<std::string> MemberNames(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& m : v.as_object()) out.emplace_back(m.key());
  return out;
}

// The properties the document's definition of a record lists, in order.
inline std::vector<std::string> DefinedMembers(const boost::json::value& doc, std::string_view definition) {
  return MemberNames(doc.at("definitions").at(definition).at("properties"));
}

}  // namespace testsupport
