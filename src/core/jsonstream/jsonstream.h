#pragma once
// Copies one JSON object from a stream to a stream member by member. A
// callback sees each member's key and copies it (by doing nothing), drops
// it (Raw without Write), replaces its value (Raw, then Write) or descends
// into it (Object). Only the value in hand is held in memory, and a member
// descended into is itself streamed, so a table of many entries costs the
// largest entry, not the document.
//
// Output is compact: "{", members joined by ",", "}". Keys are re-encoded
// (escapes normalised, "<", ">" and "&" left as they are); values are the
// raw text read, or the caller's replacement, never re-encoded. After an
// error the output holds a truncated object.
#include <functional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "core/jsonstream/decoder.h"

namespace tarnwick::jsonstream {

inline const base::Error errValueConsumed = base::Error::New("jsonstream: member value already consumed");
inline const base::Error errWriteBeforeRead = base::Error::New("jsonstream: Write before the member value was read");
// Same text as the in-memory scanner's error, but a value of its own.
inline const base::Error errStreamNotObject = base::Error::New("JSON value is not an object");

class Member;
using MemberFunc = std::function<base::Status(Member&)>;

// Writes the members of one output object.
class objectWriter {
 public:
  explicit objectWriter(base::Writer& w) : w_(w) {}
  // Writes the separator, the encoded key and ":" in one write.
  base::Status key(std::string_view k);
  base::Writer& w_;
  bool wrote = false;
};

// One member of the object being copied; valid only during its callback,
// whose value must be taken, if at all, before it returns.
class Member {
 public:
  std::string Key;

  // Takes the value as raw JSON text; the member is consumed even when this fails.
  base::Result<std::string> Raw();
  // Writes the member with raw as its value; each call writes the key again.
  base::Status Write(std::string_view raw);
  // Raw, then Write with the same bytes.
  base::Status Copy();
  // Writes the key and copies the value as an object through fn; a null
  // value is written as null, anything else fails after the key is written.
  base::Status Object(const MemberFunc& fn);

 private:
  friend base::Status copyObject(Decoder&, base::Writer&, const MemberFunc&, bool);
  Member(std::string key, Decoder& dec, objectWriter& ow) : Key(std::move(key)), dec_(dec), ow_(ow) {}
  Decoder& dec_;
  objectWriter& ow_;
  bool consumed_ = false;
};

// Copies the single top-level object of dec to w; white space may follow
// it, anything else fails.
base::Status CopyObject(Decoder& dec, base::Writer& w, const MemberFunc& fn);

}  // namespace tarnwick::jsonstream
