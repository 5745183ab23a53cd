/*
 * Turns a downloaded APKINDEX archive into the per-package lookup the apk client answers from.
 * parseIndexArchive gunzips the bytes through a reader capped one byte past kMaxIndexArchive,
 * walks the tar members, copies the first member named APKINDEX, drains the rest of the stream,
 * and hands the text to parseIndex. parseIndex cuts the text into lines, passes each "X:value"
 * line to set, and closes a record at each empty line or at the end of the text, requiring P and
 * V. buildIndex then chooses a provider for each provided name and groups the records by name,
 * newest version first. Every failure in the two parse functions carries ErrMalformedIndex.
 */
#include "registries/apk/index.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>

#include "archives/decompress.h"
#include "archives/tar.h"
#include "base/io.h"
#include "base/text.h"
#include "identity/vers/version.h"

namespace tarnwick::apk {

namespace {

// Reads at most limit bytes of src and counts them: reaching the limit is
// how an over-large stream shows, whatever part of it was being read.
class countedReader : public base::Reader {
 public:
  // The caller passes kMaxIndexArchive + 1, so a stream of exactly the maximum leaves one byte
  // unspent and is not counted as exhausted.
  countedReader(base::Reader& src, int64_t limit) : src_(src), left_(limit) {}
  // Once the allowance is spent, Read reports EOF without calling src, so the tar reader sees an
  // early end; callers then use exhausted() to tell that from a real end.
  base::IOResult Read(std::span<char> buf) override {
    if (left_ <= 0) return {0, base::ErrEOF};
    // With 10 bytes left and a 64 KiB buffer, at most 10 bytes are asked of src.
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    base::IOResult r = src_.Read(buf);
    left_ -= static_cast<int64_t>(r.n);
    return r;
  }
  bool exhausted() const { return left_ <= 0; }

 private:
  base::Reader& src_;
  int64_t left_;
};

// Prefixes the cause with ErrMalformedIndex, so callers can still match the sentinel.
base::Error malformed(const base::Error& cause) {
  return base::Errorf("{}: {}", ErrMalformedIndex, cause);
}

base::Error tooLarge() {
  return base::Errorf("{}: index archive larger than {} bytes", ErrMalformedIndex, kMaxIndexArchive);
}

// A base-10 signed 64-bit integer: an optional sign and digits, nothing else.
base::Result<int64_t> parseInt(std::string_view s) {
  // A lone "+" or "-" and the empty string fail below as invalid syntax; spaces and any other
  // character fail too.
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail(base::Errorf("parsing integer {}: invalid syntax", base::Quote(s)));
  }
  // Accumulated negatively so that the most negative value fits.
  int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    // v is never positive here, and the next step needs v * 10 - d >= min; division truncating
    // toward zero gives the needed bound. "-9223372036854775808" passes, and one more digit fails.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) {
      return base::Fail(base::Errorf("parsing integer {}: value out of range", base::Quote(s)));
    }
    v = v * 10 - d;
  }
  if (!negative) {
    // "9223372036854775808" accumulates to exactly min, which has no positive counterpart.
    if (v == std::numeric_limits<int64_t>::min()) {
      return base::Fail(base::Errorf("parsing integer {}: value out of range", base::Quote(s)));
    }
    v = -v;
  }
  return v;
}

// Each piece that base::Fields yields becomes its own string, in order.
std::vector<std::string> splitFields(std::string_view v) {
  std::vector<std::string> out;
  for (std::string_view f : base::Fields(v)) out.emplace_back(f);
  return out;
}

base::Status set(record& r, char letter, std::string_view value) {
  int64_t* number = nullptr;
  switch (letter) {
    case 'P': r.name = value; return base::Ok();
    case 'V': r.version = value; return base::Ok();
    case 'A': r.arch = value; return base::Ok();
    case 'T': r.description = value; return base::Ok();
    case 'U': r.url = value; return base::Ok();
    case 'L': r.license = value; return base::Ok();
    case 'm': r.maintainer = value; return base::Ok();
    case 'o': r.origin = value; return base::Ok();
    case 'c': r.commit = value; return base::Ok();
    case 'C': r.checksum = value; return base::Ok();
    case 'D': r.depends = splitFields(value); return base::Ok();
    case 'p': r.provides = splitFields(value); return base::Ok();
    case 'r': r.replaces = splitFields(value); return base::Ok();
    case 'i': r.installIf = splitFields(value); return base::Ok();
    case 'S': number = &r.size; break;
    case 'I': number = &r.installedSize; break;
    case 'k': number = &r.providerPriority; break;
    case 't': {
      auto n = parseInt(value);
      if (!n) return base::Fail(n.error());
      // Time counts nanoseconds in 64 bits: about 292 years either side of
      // the epoch. A build time beyond that is no real time.
      constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
      // kMaxSeconds is about 9.2 billion seconds, so "t:9300000000" fails, while negative times
      // inside the range are accepted.
      if (*n > kMaxSeconds || *n < -kMaxSeconds) {
        return base::Fail(base::Errorf("build time {} out of range", *n));
      }
      r.buildTime = base::Time(std::chrono::seconds(*n));
      return base::Ok();
    }
    // Fields this client does not use are skipped, not rejected.
    default: return base::Ok();
  }
  auto n = parseInt(value);
  if (!n) return base::Fail(n.error());
  *number = *n;
  return base::Ok();
}

}  // namespace

base::Result<std::vector<record>> parseIndex(std::string_view text) {
  std::vector<record> out;
  record cur;
  bool open = false;
  int64_t line = 0;
  // Requires P and V before keeping a record; it then moves the record out and resets cur for the
  // next one.
  auto close = [&](int64_t at) -> base::Status {
    if (cur.name.empty() || cur.version.empty()) {
      return base::Fail(base::Errorf("{}: record ending at line {} has no P or V field", ErrMalformedIndex, at));
    }
    out.push_back(std::move(cur));
    cur = record{};
    open = false;
    return base::Ok();
  };
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl;
    // consumed includes the '\n', so a line of kMaxIndexLine - 1 bytes plus its newline is exactly
    // at the limit and passes.
    const size_t consumed = (nl == std::string_view::npos ? end : nl + 1) - pos;
    ++line;
    if (consumed > kMaxIndexLine) {
      return base::Fail(base::Errorf("{}: line {} is longer than {} bytes", ErrMalformedIndex, line, kMaxIndexLine));
    }
    std::string_view l = text.substr(pos, end - pos);
    pos += consumed;
    // Accepts CRLF line ends; a bare "\r" line becomes empty and so separates records.
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.empty()) {
      // open is false after a close, so a run of blank lines makes no empty records.
      if (open) {
        if (auto st = close(line); !st) return base::Fail(st.error());
      }
      continue;
    }
    // The value starts right after the colon, untrimmed; "P:" with nothing after it is a field
    // with an empty value.
    if (l.size() < 2 || l[1] != ':') {
      return base::Fail(base::Errorf("{}: line {} is not a field", ErrMalformedIndex, line));
    }
    open = true;
    if (auto st = set(cur, l[0], l.substr(2)); !st) {
      return base::Fail(base::Errorf("{}: line {}: {}", ErrMalformedIndex, line, st.error()));
    }
  }
  // Text without a trailing blank line still yields its last record; an error then names the last
  // line read.
  if (open) {
    if (auto st = close(line); !st) return base::Fail(st.error());
  }
  return out;
}

base::Result<std::vector<record>> parseIndexArchive(std::string_view archive) {
  auto gz = archives::detail::NewBytesDecompressor(archive, archives::detail::Compression::Gzip);
  if (!gz) return base::Fail(malformed(gz.error()));
  // One byte over the maximum, so exhausted() means the stream really was larger than allowed.
  countedReader in(**gz, kMaxIndexArchive + 1);
  archives::detail::TarReader tar(in);
  std::string index;
  bool found = false;
  for (;;) {
    auto h = tar.Next();
    if (!h) {
      // EOF from Next is the normal end of the member list.
      if (base::Is(h.error(), base::ErrEOF)) break;
      // If the allowance ran out, the cut-off stream is reported as too large, not as a broken
      // tar.
      return base::Fail(in.exhausted() ? tooLarge() : malformed(h.error()));
    }
    // Only the first APKINDEX member is kept; later members, and any later duplicate, are passed
    // over.
    if (found || h->Name != "APKINDEX") continue;
    found = true;
    // Sized from the header but never beyond what the limit lets through,
    // so a lying header cannot make us hold more than the limit.
    index.reserve(static_cast<size_t>(std::clamp<int64_t>(h->Size, 0, kMaxIndexArchive)));
    char buf[64 << 10];
    for (;;) {
      // Data returned with an error is appended before the error is checked.
      base::IOResult r = tar.Read(buf);
      index.append(buf, r.n);
      if (!r.err) continue;
      if (base::Is(r.err, base::ErrEOF)) break;
      return base::Fail(in.exhausted() ? tooLarge() : malformed(r.err));
    }
  }
  // Whatever follows the archive's end (padding, a trailer) is read too, so
  // that a damaged gzip trailer is noticed and the size limit sees it all.
  char buf[64 << 10];
  for (;;) {
    base::IOResult r = in.Read(buf);
    if (!r.err) continue;
    if (base::Is(r.err, base::ErrEOF)) break;
    // Hitting the limit shows here as EOF, which ends the loop; the size check just below then
    // reports it.
    return base::Fail(malformed(r.err));
  }
  // Checked before the missing-member case, so an over-large archive is reported as too large even
  // when no APKINDEX was seen.
  if (in.exhausted()) return base::Fail(tooLarge());
  if (!found) return base::Fail(base::Errorf("{}: no APKINDEX member", ErrMalformedIndex));
  return parseIndex(index);
}

repoIndex buildIndex(std::vector<record> records) {
  repoIndex idx;
  // Providers first, from the records in index order, while the flat list
  // still holds that order.
  struct choice {
    std::string name;
    int64_t priority = 0;
  };
  std::map<std::string, choice, std::less<>> chosen;
  for (const record& r : records) {
    for (const std::string& p : r.provides) {
      // The provided name stops at the first constraint operator: "foo=1.2" yields "foo". When an
      // operator is the first character, the whole entry is kept as the name.
      const size_t op = p.find_first_of("<>=~");
      std::string_view provided = op != std::string::npos && op > 0 ? std::string_view(p).substr(0, op) : p;
      auto it = chosen.find(provided);
      if (it == chosen.end()) {
        chosen.emplace(std::string(provided), choice{r.name, r.providerPriority});
      } else if (r.providerPriority > it->second.priority ||
                 (r.providerPriority == it->second.priority && r.name < it->second.name)) {
        it->second = choice{r.name, r.providerPriority};
      }
    }
  }
  for (auto& [provided, c] : chosen) idx.providers.emplace(provided, std::move(c.name));
  // Records join their package's group in index order, so the stable sort keeps index order among
  // versions that compare equal.
  for (record& r : records) {
    auto it = idx.packages.find(r.name);
    if (it == idx.packages.end()) it = idx.packages.emplace(r.name, std::vector<record>{}).first;
    it->second.push_back(std::move(r));
  }
  for (auto& [name, group] : idx.packages) {
    std::stable_sort(group.begin(), group.end(), [](const record& a, const record& b) {
      // Sorting on "> 0" under the apk scheme puts the newest version at the front of each group.
      return vers::CompareWithScheme(a.version, b.version, "apk") > 0;
    });
  }
  return idx;
}

}  // namespace tarnwick::apk
