#pragma once
// Strict reading and compact re-encoding of JSON documents whose values a
// rewrite keeps as written: numbers keep their digits (1.0 stays 1.0, 1e3
// stays 1e3), strings keep their escapes, only white space between tokens
// goes. Objects can come out with their members in ascending key order, a
// key given twice keeping its last value, as decoders into maps do.
//
// Unlike the lenient walk in jsonscan.h, everything here is checked in
// full: a document that is not one valid JSON value is an error.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::jsonscan {

inline const base::Error errInvalidJSON = base::Error::New("invalid JSON");

// One member of an object: the key decoded, the value as written.
struct RawMember {
  std::string key;
  std::string_view value;
};

// The members of one JSON object, sorted by key, a repeated key keeping
// its last value. The whole object is checked.
base::Result<std::vector<RawMember>> SortedMembers(std::string_view object);
// The elements of one JSON array, checked, in order.
base::Result<std::vector<std::string_view>> ArrayElements(std::string_view array);

// Appends one JSON value without white space; with sorted, the members of
// every object in it come out sorted as SortedMembers gives them.
base::Status AppendCompact(std::string& out, std::string_view value, bool sorted);

// Appends an object of members already sorted. Values must be valid JSON,
// as SortedMembers and ArrayElements give them or as the caller wrote them:
// unsorted, they are only stripped of white space between tokens; sorted,
// they go through AppendCompact, whose error is returned.
base::Status AppendObject(std::string& out, const std::vector<RawMember>& members, bool sorted);

// The member of sorted members with this key, or none.
const RawMember* FindMember(const std::vector<RawMember>& members, std::string_view key);
RawMember* FindMember(std::vector<RawMember>& members, std::string_view key);
// Sets key to value (raw JSON, which must outlive the members) in sorted
// members, adding it in order when it is missing.
void SetMember(std::vector<RawMember>& members, std::string_view key, std::string_view value);

// Whether the raw value is a JSON string; its text decoded when it is.
std::optional<std::string> StringValue(std::string_view raw);

}  // namespace tarnwick::jsonscan
