/*
 * Reads Conda repodata JSON, gzip or plain, and copies it with chosen package records dropped.
 * decodedRepodata turns an HTTP body into plain bytes: gzip is inflated by a readAhead worker
 * thread behind a pipe, and the decoded length is capped. filterRepodataWith streams those bytes
 * through jsonstream and hands each record of the two package sections to the caller's test.
 * decodeRepodataEntry and condaPublishTime give that test a record's name, version and upload
 * time, and bufferedWriter batches the many small writes the streaming copy makes.
 */
#include "handlers/conda/repodata_filter.h"

#include <charconv>
#include <cmath>
#include <thread>

#include "archives/decompress.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "core/jsonstream/jsonstream.h"

namespace tarnwick::conda {
namespace {

namespace bj = base::json;

// Field indexes 0, 1 and 2 in the visitor below are positions in this array. The timestamp is
// taken raw so that decodeRepodataEntry can tell an absent, null or wrongly typed value from a
// number.
constexpr bj::Field kEntryFields[] = {
    {"name", bj::Type::String},
    {"version", bj::Type::String},
    {"timestamp", bj::Type::Raw},
};
constexpr bj::Record kEntryRecord{kEntryFields};

class entryVisitor : public bj::Visitor {
 public:
  explicit entryVisitor(repodataEntry& e) : e_(e) {}
  void String(const bj::Record& rec, int field, std::string_view v) override {
    // Callbacks for any record other than kEntryRecord are ignored, so only this record's own
    // members are kept.
    if (&rec != &kEntryRecord) return;
    if (field == 0) e_.Name.assign(v);
    if (field == 1) e_.Version.assign(v);
  }
  void Raw(const bj::Record& rec, int field, std::string_view json) override {
    if (&rec == &kEntryRecord && field == 2) timestamp = json;
  }
  // Points into the raw JSON passed to Decode, so it is valid only while that buffer lives.
  std::string_view timestamp;

 private:
  repodataEntry& e_;
};

// Decompresses on a thread of its own while the reader's caller filters
// what came before: inflating and filtering then overlap instead of taking
// turns, which is most of the time a gzip copy costs. The pipe hands over
// one piece at a time, so at most two pieces are in memory.
class readAhead : public base::ReadCloser {
 public:
  explicit readAhead(base::ReadCloserPtr src) : src_(std::move(src)) {
    auto [r, w] = base::Pipe();
    pr_ = std::move(r);
    pw_ = std::move(w);
    worker_ = std::thread([this] {
      std::string buf(kPiece, '\0');
      base::Error err;
      for (;;) {
        auto [n, rerr] = src_->Read(buf);
        if (n > 0) {
          if (auto st = base::WriteAll(*pw_, std::string_view(buf.data(), n)); !st) break;
        }
        if (rerr) {
          // End of input is not an error: the pipe is closed with an empty error, so the reader
          // sees a plain end, while any other read error reaches the reader.
          err = base::Is(rerr, base::ErrEOF) ? base::Error() : rerr;
          break;
        }
      }
      (void)pw_->CloseWithError(err);
    });
  }
  // Joins the worker before the members it uses are destroyed; a std::thread destroyed while still
  // joinable terminates the program.
  ~readAhead() override { (void)Close(); }
  base::IOResult Read(std::span<char> buf) override { return pr_->Read(buf); }
  base::Status Close() override {
    // Once the worker is joined, later calls return Ok without closing src_ again.
    if (!worker_.joinable()) return base::Ok();
    // A reader that stops early makes the worker's next write fail, which
    // ends it.
    (void)pr_->Close();
    // Joined before src_ is closed, so the worker never reads from a closed source.
    worker_.join();
    return src_->Close();
  }

 private:
  static constexpr size_t kPiece = 128 * 1024;
  base::ReadCloserPtr src_;
  std::unique_ptr<base::PipeReader> pr_;
  std::unique_ptr<base::PipeWriter> pw_;
  std::thread worker_;
};

}  // namespace

base::Result<repodataEntry> decodeRepodataEntry(std::string_view raw) {
  repodataEntry e;
  entryVisitor v(e);
  if (auto st = bj::Decode(raw, kEntryRecord, v); !st) return base::Fail(st.error());
  std::string_view ts = v.timestamp;
  // For an absent or null timestamp, Timestamp stays 0, which condaPublishTime treats as no time.
  if (ts.empty() || ts == "null") return e;
  const char first = ts.front();
  // Rejects strings, objects, arrays and booleans by their first byte, so a quoted "123" fails.
  if (first != '-' && (first < '0' || first > '9')) {
    return base::Fail("json: cannot unmarshal non-number into Go struct field repodataEntry.timestamp of type float64");
  }
  // The whole text must parse as a double. 1.5e12 passes; 12abc stops early and fails the end
  // check; a value beyond double range fails through ec.
  auto [end, ec] = std::from_chars(ts.data(), ts.data() + ts.size(), e.Timestamp);
  if (ec != std::errc() || end != ts.data() + ts.size()) {
    return base::Fail("json: cannot unmarshal number " + std::string(ts) + " into Go struct field repodataEntry.timestamp of type float64");
  }
  return e;
}

std::optional<base::Time> condaPublishTime(double timestampMillis) {
  // Example: 1700000000999.5 ms truncates to 1700000000999, divides to 1700000000 s, then 1.7e18
  // ns. Division truncates toward zero, so -1500 ms gives -1 s.
  if (timestampMillis == 0 || !std::isfinite(timestampMillis)) return std::nullopt;
  // int64 conversion is defined only inside its range; outside it there is
  // no time to judge, so the record stays.
  if (!(timestampMillis > -9.2e18 && timestampMillis < 9.2e18)) return std::nullopt;
  const int64_t seconds = static_cast<int64_t>(timestampMillis) / 1000;
  int64_t ns;
  // Seconds beyond about 9.22e9 overflow when scaled to nanoseconds, and then no time is given.
  if (__builtin_mul_overflow(seconds, int64_t{1'000'000'000}, &ns)) return std::nullopt;
  return base::Time(base::Duration(ns));
}

base::Result<base::ReadCloserPtr> decodedRepodata(base::Reader& body, std::string_view contentEncoding) {
  constexpr int64_t kMaxRepodataSize = int64_t{1} << 32;
  base::ReadCloserPtr decoded;
  // The encoding is matched after trimming spaces and ignoring ASCII case, so " GZIP " is decoded
  // too.
  if (base::EqualFoldASCII(base::TrimSpace(contentEncoding), "gzip")) {
    auto gz = archives::detail::NewDecompressor(body, archives::detail::Compression::Gzip);
    if (!gz) return base::Fail(gz.error());
    // readAhead takes ownership of the decoder over the borrowed body and moves inflation onto its
    // worker thread.
    decoded = std::make_unique<readAhead>(std::move(*gz));
  } else {
    decoded = base::NopCloser(body);
  }
  // 1 << 32 bytes is 4 GiB of decoded output.
  return base::LimitReader(std::move(decoded), kMaxRepodataSize);
}

base::Status filterRepodataWith(base::Reader& in, base::Writer& out, const repodataRecordTest& withhold) {
  jsonstream::Decoder dec(in);
  auto records = [&](jsonstream::Member& rec) -> base::Status {
    // The raw bytes are read once and serve both the test and the copy.
    auto raw = rec.Raw();
    if (!raw) return base::Fail(raw.error());
    // Returning Ok without writing drops the record from its section.
    if (withhold(rec.Key, *raw)) return base::Ok();
    return rec.Write(*raw);
  };
  return jsonstream::CopyObject(dec, out, [&](jsonstream::Member& m) -> base::Status {
    // Any other top-level member is copied as it stands.
    if (m.Key == "packages" || m.Key == "packages.conda") return m.Object(records);
    return m.Copy();
  });
}

base::IOResult bufferedWriter::Write(std::string_view data) {
  const size_t cap = buf_.capacity();
  // The reserved capacity is the chunk size. Example with 64 KiB: 60 KiB held plus 10 KiB new
  // flushes the 60 and keeps the 10, while 100 KiB new flushes and then goes straight to w_.
  if (buf_.size() + data.size() > cap) {
    // When a flush fails, none of data is reported as written.
    if (auto st = Flush(); !st) return {0, st.error()};
    if (data.size() >= cap) {
      if (auto st = base::WriteAll(w_, data); !st) return {0, st.error()};
      return {data.size(), {}};
    }
  }
  buf_.append(data);
  return {data.size(), {}};
}

base::Status bufferedWriter::Flush() {
  if (buf_.empty()) return base::Ok();
  auto st = base::WriteAll(w_, buf_);
  // Emptied whether or not the write succeeded.
  buf_.clear();
  return st;
}

}  // namespace tarnwick::conda
