#pragma once
// Strict reading and compact re-encoding of JSON documents whose values a
// rewrite keeps as written: numbers keep their digits (1.0 stays 1.0, 1e3
// stays 1e3), strings keep their escapes, only white space between tokens
// goes. Objects can come out with their members in ascending key order, a
// key given twice keeping its last value, as decoders into maps do.
//
// Unlike the lenient walk in jsonscan.h, everything here is checked in
// full: a document that is not one valid JSON value is an error.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// A document checked in full by one strict pass that also notes where every
// value lies. Walking it afterwards, at any depth, reads no byte again: the
// members of an object are a lookup, and a value without white space
// between its tokens (and, when sorting, with its members already in
// order) is copied out in one piece. Rewrites that descend several levels
// use this instead of the functions above, which check the text they are
// given each time. The document's bytes must outlive it; documents of
// 4 GiB or more are refused.
class Document {
 public:
  // A value of the document; the whole document is Root.
  using Value = uint32_t;
  static constexpr Value Root = 0;
  static constexpr Value None = UINT32_MAX;

  // A member of an object: its decoded key and either a value of the
  // document or, when value is None, text the caller wrote (compact JSON,
  // already in the order wanted), which must outlive the member.
  struct Member {
    std::string_view key;
    Value value = None;
    std::string_view text;
  };

  // Fails with errInvalidJSON unless doc is exactly one JSON value.
  static base::Result<Document> Parse(std::string_view doc);

  // The value as written, white space inside it included.
  std::string_view Raw(Value v) const { return doc_.substr(nodes_[v].start, nodes_[v].end - nodes_[v].start); }
  bool IsObject(Value v) const { return doc_[nodes_[v].start] == '{'; }
  bool IsArray(Value v) const { return doc_[nodes_[v].start] == '['; }
  bool IsNull(Value v) const { return doc_[nodes_[v].start] == 'n'; }

  bool IsString(Value v) const { return doc_[nodes_[v].start] == '"'; }
  // Whether the value has no white space between its tokens.
  bool IsCompact(Value v) const { return nodes_[v].flags & kCompact; }
  // The whole document.
  std::string_view Text() const { return doc_; }

  // The value after v and everything inside it. The children of a
  // container c run from c + 1, each followed by Next of it, up to Next(c).
  Value Next(Value v) const { return nodes_[v].next; }
  // The decoded key of a child of an object.
  std::string_view Key(Value member) const { return key(member); }
  // The key of a child of an object as written, quotes included.
  std::string_view RawKey(Value member) const {
    return doc_.substr(nodes_[member].keyStart, nodes_[member].keyEnd - nodes_[member].keyStart);
  }
  // A child of an object as written from its key's opening quote to its
  // value's end, when nothing but the colon lies between key and value;
  // empty otherwise.
  std::string_view RawMember(Value member) const;

  // The members of an object sorted by key, a repeated key keeping its
  // last value; none for any other value.
  std::vector<Member> Members(Value object) const;
  // The same into a vector the caller reuses over many objects.
  void Members(Value object, std::vector<Member>& into) const;
  // The elements of an array in order; none for any other value.
  std::vector<Value> Elements(Value array) const;

  // Appends the value without white space; with sorted, the members of
  // every object in it come out sorted as Members gives them.
  void AppendCompact(std::string& out, Value v, bool sorted) const;
  // Appends an object of members already sorted, keys written as JSON
  // strings; document values go through AppendCompact.
  void AppendObject(std::string& out, std::span<const Member> members, bool sorted) const;

  // The member of sorted members with this key, or none.
  static const Member* Find(const std::vector<Member>& members, std::string_view key);
  static Member* Find(std::vector<Member>& members, std::string_view key);
  // Sets key to text in sorted members, adding it in order when missing.
  static void Set(std::vector<Member>& members, std::string_view key, std::string_view text);

 private:
  friend class documentReader;
  struct node {
    uint32_t start = 0, end = 0;  // the value
    uint32_t keyStart = 0;        // its key's opening quote, when a member
    uint32_t keyEnd = 0;          // one past the key's closing quote; 0 when not a member
    uint32_t next = 0;            // the node after this value and everything in it
    uint8_t flags = 0;
  };
  static constexpr uint8_t kCompact = 1;      // no white space between tokens
  static constexpr uint8_t kOrdered = 2;      // every object in it has its keys ascending, none repeated
  static constexpr uint8_t kSelfOrdered = 4;  // an object whose own keys are ascending, none repeated
  static constexpr uint8_t kKeyEscaped = 8;   // the key holds an escape, its text is in keys_

  std::string_view key(Value v) const;
  void appendMembers(std::string& out, Value object) const;

  std::string_view doc_;
  std::vector<node> nodes_;
  // The decoded text of escaped keys, by node, in node order.
  std::vector<std::pair<Value, std::string>> keys_;
};

}  // namespace tarnwick::jsonscan
