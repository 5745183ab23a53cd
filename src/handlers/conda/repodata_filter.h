#pragma once
// The streaming filter of Conda repodata documents: the top-level object is
// copied member by member, and inside "packages" and "packages.conda" each
// package record is either dropped or written with its raw bytes, so a
// document of any size costs the largest record in memory, not the
// document.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/io.h"
#include "base/result.h"

namespace tarnwick::conda {

// The members of a package record that the filter reads.
struct repodataEntry {
  std::string Name;
  std::string Version;
  double Timestamp = 0;  // milliseconds since the Unix epoch; 0 when not given
};

// Decodes the three members from a record's raw JSON. A member of the
// wrong JSON type, or a number no 64-bit float holds, fails the decode.
base::Result<repodataEntry> decodeRepodataEntry(std::string_view raw);

// The upload time of a record, whole seconds (the milliseconds cut);
// none when the record gives no time (0), or one that is not a finite
// number or lies outside what a time can hold. Such records are kept.
std::optional<base::Time> condaPublishTime(double timestampMillis);

// Whether the record (file name, raw JSON) is to be removed.
using repodataRecordTest = std::function<bool(std::string_view filename, std::string_view raw)>;

// The plain bytes of a body in the given Content-Encoding: gzip is
// decoded (its header is read at once, and a bad one fails here), any
// other encoding is read as it is. body is borrowed, and at most 4 GiB of
// decoded bytes are read: a longer document ends there as if cut short.
base::Result<base::ReadCloserPtr> decodedRepodata(base::Reader& body, std::string_view contentEncoding);

// Copies the JSON object read from in to out, dropping the records that
// withhold picks. On failure out holds a truncated object.
base::Status filterRepodataWith(base::Reader& in, base::Writer& out, const repodataRecordTest& withhold);

// Buffers writes to w in chunks of size bytes; Flush sends the rest.
class bufferedWriter : public base::Writer {
 public:
  bufferedWriter(base::Writer& w, size_t size) : w_(w) { buf_.reserve(size); }
  base::IOResult Write(std::string_view data) override;
  base::Status Flush();

 private:
  base::Writer& w_;
  std::string buf_;
};

}  // namespace tarnwick::conda
