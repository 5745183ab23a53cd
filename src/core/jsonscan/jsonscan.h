#pragma once
// Walks JSON documents held in memory without decoding them: the members of
// an object and the elements of an array come out as byte ranges of the
// document, so a caller can copy, drop or replace single members while every
// byte it leaves alone goes out exactly as it came in. Large registry
// documents (npm packuments, Composer package files) are read this way: only
// the keys a caller asks about and the strings it looks up are decoded.
//
// The walk is lenient. It checks only what it needs to find member
// boundaries (quotes, colons, commas, brackets); scalars are not validated,
// keys are not checked for duplicates, and bytes after the closing bracket
// are ignored.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace tarnwick::jsonscan {

inline const base::Error errMalformedJSON = base::Error::New("malformed JSON");
inline const base::Error errNotObject = base::Error::New("JSON value is not an object");

// The position of one object member as byte offsets into the scanned document.
struct Member {
  size_t KeyStart = 0;  // the key's opening quote
  size_t KeyEnd = 0;    // one past its closing quote
  size_t ValStart = 0;  // the value's first byte
  size_t ValEnd = 0;    // one past its last byte; white space excluded

  // The raw key, quotes included.
  std::string_view Key(std::string_view doc) const { return doc.substr(KeyStart, KeyEnd - KeyStart); }
  // The raw value.
  std::string_view Value(std::string_view doc) const { return doc.substr(ValStart, ValEnd - ValStart); }
};

// The callbacks run while the walk is under way; an error they return stops
// the walk and comes back unchanged, so callers end a walk early with a
// sentinel of their own.
using MemberFunc = std::function<base::Status(const Member&)>;
using ElementFunc = std::function<base::Status(std::string_view)>;

// What a RewriteMembers callback did: Replaced when it wrote a value of its
// own into the buffer (the document's value is then skipped, even when Err
// is set too).
struct Rewritten {
  bool Replaced = false;
  base::Error Err;
};
using RewriteFunc = std::function<Rewritten(std::string& out, const Member&)>;

// Walks the members of the top-level object in document order.
base::Status EachMember(std::string_view doc, const MemberFunc& fn);
// Walks the elements of the top-level array, handing over each one's bytes.
base::Status EachElement(std::string_view doc, const ElementFunc& fn);

// The member whose decoded key is key; the last one when the key repeats.
// The whole object is walked, so a malformed object fails even after a match.
base::Result<std::optional<Member>> FindMember(std::string_view doc, std::string_view key);
// The raw value at a path of keys. A level that is not an object, or a
// missing key, gives an empty view and no error.
base::Result<std::string_view> Lookup(std::string_view doc, std::span<const std::string_view> path);
base::Result<std::string_view> Lookup(std::string_view doc, std::initializer_list<std::string_view> path);
// Lookup for a JSON string value, decoded. A value that is not a string is
// not found.
base::Result<std::optional<std::string>> LookupString(std::string_view doc,
                                                      std::span<const std::string_view> path);
base::Result<std::optional<std::string>> LookupString(std::string_view doc,
                                                      std::initializer_list<std::string_view> path);

// The text of a raw quoted key or string (at least two bytes, quotes
// included): without a backslash the bytes between the quotes as they are,
// otherwise the string fully decoded.
base::Result<std::string> Key(std::string_view raw);
// Whether the raw key decodes to text; a key that does not decode never matches.
bool KeyIs(std::string_view raw, std::string_view text);
// Whether the raw value is a JSON string equal to text.
bool StringIs(std::string_view raw, std::string_view text);

// Copies the object to out byte for byte, except the values that fn
// replaces. Whatever happens, out ends with the rest of the document after
// the last member handled, so on failure it holds the rewritten prefix and
// the untouched remainder.
base::Status RewriteMembers(std::string& out, std::string_view doc, const RewriteFunc& fn);

// Writes a new compact object: the members whose decoded key keep accepts,
// each copied raw from key to value end, then the extra (key, value) pairs
// as JSON strings (HTML characters escaped). The extras and the closing
// brace are written even when the walk fails; its error is returned.
base::Status WriteFilteredObject(std::string& out, std::string_view doc,
                                 const std::function<bool(std::string_view)>& keep,
                                 std::span<const std::pair<std::string_view, std::string_view>> extras);

}  // namespace tarnwick::jsonscan
