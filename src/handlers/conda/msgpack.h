#pragma once
// The little of MessagePack that sharded repodata needs: a map is read as
// its entries in order, each with its text key and the exact bytes of its
// value, and written back from such entries. A value nobody looks into is
// never decoded, so a rewrite touches only the maps on the way to what it
// changes and every other byte leaves as it came.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::conda {

inline const base::Error errNotMsgpackMap = base::Error::New("expected a msgpack map");
inline const base::Error errMsgpackShort = base::Error::New("msgpack: unexpected end of data");

// One map entry as read. Views point into the decoded buffer, which must
// outlive the entry; a value set by a rewrite is held by the entry itself.
struct msgpackEntry {
  std::string key;
  std::string_view rawKey;  // the key as encoded; empty for an entry made here

  std::string_view value() const { return replaced_ ? std::string_view(owned_) : raw_; }
  void setRaw(std::string_view raw) {
    raw_ = raw;
    replaced_ = false;
  }
  void setValue(std::string encoded) {
    owned_ = std::move(encoded);
    replaced_ = true;
  }

 private:
  std::string_view raw_;
  std::string owned_;
  bool replaced_ = false;
};

// Reads a map header and then each entry: a text key and the raw bytes of
// the value. Anything after the map is left unread; consumed, when given,
// says how many bytes the map took.
base::Result<std::vector<msgpackEntry>> decodeMsgpackMap(std::string_view data, size_t* consumed = nullptr);
// Walks a map's entries without collecting them: fn sees each raw key,
// its text and the raw value, in order. Failures as decodeMsgpackMap's;
// fn's own failure stops the walk and comes back unchanged.
using msgpackEntryFunc = std::function<base::Status(std::string_view rawKey, std::string_view key, std::string_view value)>;
base::Status eachMsgpackEntry(std::string_view data, uint32_t* count, const msgpackEntryFunc& fn,
                              size_t* consumed = nullptr);

// Writes a map header with the entry count, then each key (its original
// bytes when it has them) and each value unchanged.
base::Result<std::string> encodeMsgpackMap(const std::vector<msgpackEntry>& entries);
// The same into out, appended.
base::Status appendMsgpackMap(std::string& out, const std::vector<msgpackEntry>& entries);

// The length of the one complete value at the start of data.
base::Result<size_t> msgpackValueLength(std::string_view data);

// Single values, each of which must span all of raw.
// A text (nil reads as the empty text).
base::Result<std::string> msgpackString(std::string_view raw);
// A byte string.
base::Result<std::string_view> msgpackBytes(std::string_view raw);
// An integer of any width that fits in int64.
base::Result<int64_t> msgpackInt(std::string_view raw);
// Any integer or float, as a 64-bit float; none for any other value.
std::optional<double> msgpackNumber(std::string_view raw);
bool msgpackIsNil(std::string_view raw);

// Encodings, in their shortest form.
void appendMsgpackString(std::string& out, std::string_view s);
void appendMsgpackBytes(std::string& out, std::string_view b);
void appendMsgpackMapHeader(std::string& out, uint32_t n);

}  // namespace tarnwick::conda
