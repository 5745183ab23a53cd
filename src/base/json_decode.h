#pragma once
// Decoding JSON documents from outside (request bodies, bills of materials)
// into records, with one set of rules for every caller:
//  - a member name picks its field by exact match first, else by a match
//    that ignores letter case; members no field names are skipped;
//  - a value whose JSON type does not fit its field fails the decode (the
//    first such mismatch is reported, after the whole document has been
//    checked for syntax, so a syntax error always wins);
//  - null leaves a scalar or object field as it was and empties a list or
//    a map; a null list element or map value is the element's zero value;
//  - nesting deeper than kMaxDepth fails.
// The scanner is iterative and reads from memory, so neither a deep nor a
// huge document can exhaust the stack, and decoded values are handed to a
// visitor as they are read: no document tree is ever built.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::base::json {

// A common decoder limit; deeper nesting is refused, not recursed into.
inline constexpr int kMaxDepth = 10000;

enum class Token : uint8_t { BeginObject, EndObject, BeginArray, EndArray, Key, String, Number, True, False, Null, End };

// Whether doc is exactly one well-formed JSON value, checked without
// building it.
bool Valid(std::string_view doc);

// Scanner is a pull tokenizer over one in-memory document (like a streaming
// token reader): each Next() returns the next token and checks the grammar
// up to it, nothing beyond. Keys and strings are unescaped (invalid UTF-8
// becomes U+FFFD); Text() stays valid until the next call.
class Scanner {
 public:
  explicit Scanner(std::string_view doc, int max_depth = kMaxDepth) : doc_(doc), max_depth_(max_depth) {}

  Result<Token> Next();
  // The key or string of the last token, or a number's literal.
  std::string_view Text() const { return text_; }
  // Consumes one complete value: the next token's, or, right after a Key,
  // the member's. Checks its syntax.
  Status SkipValue();
  // Offset of the first byte of the last token, and just past it.
  size_t TokenStart() const { return start_; }
  size_t Offset() const { return pos_; }
  // Containers open around the current position.
  int Depth() const { return static_cast<int>(stack_.size()); }

 private:
  enum class Expect : uint8_t { Value, FirstValue, FirstKey, Key, AfterValue, Done };
  Result<Token> scanValue(char c);
  Status scanString();
  Status scanNumber();
  Status scanLiteral(std::string_view word);
  Error syntaxError(std::string_view what) const;

  std::string_view doc_;
  size_t pos_ = 0;
  size_t start_ = 0;
  int max_depth_;
  Expect expect_ = Expect::Value;
  std::vector<char> stack_;  // '{' or '[' per open container
  std::string_view text_;
  std::string scratch_;
};

// ---- Records: the fields a JSON object decodes into ----

enum class Type : uint8_t { String, Int, Bool, Object, Array, Map, Raw };

struct Record;
struct Field {
  std::string_view name;
  Type type;
  // Object: the object's record. Array and Map (an object whose member
  // names are data): the record of object elements or values, or null for
  // elements of type `elem`.
  const Record* record = nullptr;
  Type elem = Type::String;
};
struct Record {
  std::span<const Field> fields;
};

// MatchField picks the field that a member named key decodes into: the
// field spelled exactly so, else the first whose name equals key when
// letter case is ignored (Unicode simple folding); -1 when none.
int MatchField(std::span<const Field> fields, std::string_view key);

// Visitor receives the decoded values in document order. `rec` and `field`
// name the field a value belongs to (field is its index in rec.fields);
// elements of a list come with the list's field, and so do the values of a
// map, each after the MapKey that names it. The root object arrives as
// BeginObject(root, -1, root).
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual void String(const Record& rec, int field, std::string_view v) {}
  virtual void Int(const Record& rec, int field, int64_t v) {}
  virtual void Bool(const Record& rec, int field, bool v) {}
  // The raw JSON text of a Raw field's value.
  virtual void Raw(const Record& rec, int field, std::string_view json) {}
  // A member whose value is null (never a list element).
  virtual void Null(const Record& rec, int field) {}
  virtual void BeginObject(const Record& rec, int field, const Record& obj) {}
  virtual void EndObject(const Record& obj) {}
  virtual void BeginArray(const Record& rec, int field) {}
  virtual void EndArray(const Record& rec, int field) {}
  virtual void BeginMap(const Record& rec, int field) {}
  virtual void MapKey(const Record& rec, int field, std::string_view key) {}
  virtual void EndMap(const Record& rec, int field) {}
};

// Decode reads doc, which must hold one JSON object (or null, which decodes
// to nothing), into root through v.
Status Decode(std::string_view doc, const Record& root, Visitor& v, int max_depth = kMaxDepth);
// DecodeMember reads doc, one JSON value of any kind, as the value of the
// member `field` of rec: v sees exactly what it would see for that member
// inside a decoded object.
Status DecodeMember(std::string_view doc, const Record& rec, int field, Visitor& v, int max_depth = kMaxDepth);

}  // namespace tarnwick::base::json
