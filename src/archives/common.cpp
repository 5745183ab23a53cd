// Shared pieces of the archive readers: formats, entry records, budgets,
// directory listing and hashing.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "archives/internal.h"
#include "archives/magic.h"
#include "base/crypto.h"
#include "base/text.h"

namespace tarnwick::archives::detail {

// Compares in lower case, and checks the compound tar suffixes before the last extension, which
// would otherwise give only ".gz". "Foo.TAR.GZ" gives "tar.gz", and "x.crate" gives "tgz".
std::string_view detectFormat(std::string_view filename) {
  std::string name = base::ToLowerASCII(filename);
  std::string_view n = name;
  if (n.ends_with(".tar.gz")) return "tar.gz";
  if (n.ends_with(".tar.bz2")) return "tar.bz2";
  if (n.ends_with(".tar.xz")) return "tar.xz";
  if (n.ends_with(".tar.zst")) return "tar.zst";
  size_t dot = n.rfind('.');
  size_t slash = n.rfind('/');
  // The dot must lie in the last path component: "dir.v1/file" gives "".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && slash > dot)) return "";
  std::string_view ext = n.substr(dot);
  if (ext == ".tar") return "tar";
  if (ext == ".tgz" || ext == ".crate") return "tgz";
  if (ext == ".zip" || ext == ".whl" || ext == ".egg" || ext == ".jar" || ext == ".vsix" || ext == ".nupkg") return "zip";
  if (ext == ".gem") return "gem";
  if (ext == ".conda") return "conda";
  return "";
}

namespace {
// Returns the literal from the list, not a view of f, so the result stays valid after the
// temporary Format string behind f is gone.
std::string_view archiveFormat(const std::string& f) {
  for (std::string_view known : {"tar", "zip", "gzip", "bzip2", "xz", "zstd"}) {
    if (f == known) return known;
  }
  return "";
}
}  // namespace

std::string_view detectContentFormat(std::string_view data) { return archiveFormat(magic::Detect(data).Format); }
std::string_view detectContentPrefixFormat(std::string_view data) {
  return archiveFormat(magic::DetectPrefix(data).Format);
}

namespace {
base::Result<base::ReadCloserPtr> openedContent(base::Result<base::ReadCloserPtr> d, Compression c) {
  // Only zstd failures get context here; the gzip and xz openings add their own in
  // makeDecompressor.
  if (!d && c == Compression::Zstd) return base::Fail(d.error(), "opening zstd");
  return d;
}
}  // namespace

base::Result<base::ReadCloserPtr> tarContentReader(base::Reader& r, Compression c) {
  return openedContent(NewDecompressor(r, c), c);
}

base::Result<base::ReadCloserPtr> tarContentBytes(std::string_view data, Compression c) {
  return openedContent(NewBytesDecompressor(data, c), c);
}

base::Status checkArchiveEntryCount(int64_t count) {
  // Checked against defaultMaxEntries, not against the caller's StreamOptions.
  if (count > defaultMaxEntries) return base::Failf("{}: count {} exceeds {}", ErrTooManyEntries, count, defaultMaxEntries);
  return base::Ok();
}

// "a/b/" gives "b", and "x" gives "x".
std::string_view extractName(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

namespace {
// File-type bits of a Unix mode, as flags.
uint32_t unixTypeFlags(int64_t m) {
  // Clearing the low 12 bits (permissions plus setuid, setgid and sticky) leaves the type field; a
  // regular file (0x8000) and unknown types give no flags.
  switch (m & ~int64_t(0xFFF)) {
    case 0x4000: return mode::Dir;
    case 0x1000: return mode::NamedPipe;
    case 0xA000: return mode::Symlink;
    case 0x6000: return mode::Device;
    case 0x2000: return mode::Device | mode::CharDevice;
    case 0xC000: return mode::Socket;
  }
  return 0;
}
uint32_t unixModeFlags(int64_t m) {
  uint32_t out = uint32_t(m) & mode::Perm;
  if (m & 0x800) out |= mode::Setuid;
  if (m & 0x400) out |= mode::Setgid;
  if (m & 0x200) out |= mode::Sticky;
  return out;
}
base::Time unixTime(int64_t secs) {
  // Beyond what nanosecond time points hold, clamp rather than wrap.
  constexpr int64_t kMax = 9'000'000'000;
  return base::Time(std::chrono::seconds(std::clamp(secs, -kMax, kMax)));
}
}  // namespace

// IsDir follows only typeflag '5', never the mode bits, while the mode flags combine the header's
// mode with the typeflag; typeflag '1' (a hard link) is marked Irregular.
FileInfo fileInfoFromTar(const TarHeader& h) {
  FileInfo fi;
  fi.Path = h.Name;
  fi.Name = extractName(h.Name);
  fi.Size = h.Size;
  fi.ModTime = unixTime(h.ModTime);
  fi.IsDir = h.Typeflag == '5';
  fi.HasMode = true;
  uint32_t m = unixModeFlags(h.Mode);
  m |= unixTypeFlags(h.Mode);
  switch (h.Typeflag) {
    case '1': m |= mode::Irregular; break;
    case '2': m |= mode::Symlink; break;
    case '3': m |= mode::Device | mode::CharDevice; break;
    case '4': m |= mode::Device; break;
    case '5': m |= mode::Dir; break;
    case '6': m |= mode::NamedPipe; break;
  }
  fi.Mode = m;
  return fi;
}

uint32_t zipMode(const ZipFile& f, bool& hasMode) {
  // The high byte of the creator version chooses how ExternalAttrs is read: Unix-style mode bits
  // in the upper 16 bits for creators 3 and 19, DOS-style attribute bits for 0, 11 and 14, and
  // nothing for any other creator.
  int creator = f.CreatorVersion >> 8;
  uint32_t m = 0;
  hasMode = false;
  if (creator == 3 || creator == 19) {
    uint32_t unixMode = f.ExternalAttrs >> 16;
    m = unixModeFlags(unixMode) | unixTypeFlags(unixMode);
    // HasMode is set only for Unix-style attributes with a non-zero mode.
    hasMode = unixMode != 0;
  } else if (creator == 0 || creator == 11 || creator == 14) {
    if (f.ExternalAttrs & 0x10) {
      m = mode::Dir | 0777;
    } else {
      m = 0666;
    }
    // The read-only attribute clears the write bits: a file goes from 0666 to 0444.
    if (f.ExternalAttrs & 0x01) m &= ~uint32_t(0222);
  }
  // A trailing slash marks a directory whatever the attributes say.
  if (f.Name.ends_with('/')) m |= mode::Dir;
  return m;
}

FileInfo fileInfoFromZip(const ZipFile& f) {
  FileInfo fi;
  fi.Path = f.Name;
  fi.Name = extractName(f.Name);
  // Sizes are capped at INT64_MAX so they fit the signed fields.
  fi.Size = int64_t(std::min<uint64_t>(f.UncompressedSize64, INT64_MAX));
  fi.CompressedSize = int64_t(std::min<uint64_t>(f.CompressedSize64, INT64_MAX));
  fi.ModTime = f.Modified;
  fi.Mode = zipMode(f, fi.HasMode);
  fi.IsDir = (fi.Mode & mode::Dir) != 0;
  return fi;
}

// " /a/b// " gives "a/b/", and blank or all-slash input gives "", the archive's top level.
std::string normalizeDir(std::string_view dir) {
  std::string_view d = base::TrimSpace(dir);
  while (!d.empty() && d.front() == '/') d.remove_prefix(1);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  std::string out(d);
  if (!out.empty()) out += '/';
  return out;
}

// With dir "a/", "a/b" and "a/" are in it but "a/b/c" is not; with an empty dir only top-level
// paths are.
bool isInDir(std::string_view path, std::string_view dir) {
  if (path.ends_with('/')) path.remove_suffix(1);
  if (dir.empty()) return path.find('/') == std::string_view::npos;
  std::string_view own = dir;
  if (own.ends_with('/')) own.remove_suffix(1);
  if (path == own) return true;
  return path.starts_with(dir) && path.substr(dir.size()).find('/') == std::string_view::npos;
}

// Explicit entries directly in the directory are kept as they are; deeper paths each give one
// synthesized directory entry for their first component, so archives without directory entries
// still list their folders.
std::vector<FileInfo> listDir(const std::vector<FileInfo>& entries, std::string_view rawDir) {
  std::string dir = normalizeDir(rawDir);
  std::vector<FileInfo> out;
  std::unordered_set<std::string> seen;
  for (const FileInfo& e : entries) {
    std::string_view path = e.Path;
    if (isInDir(path, dir)) {
      if (e.IsDir) {
        std::string_view name = path.starts_with(dir) ? path.substr(dir.size()) : path;
        if (name.ends_with('/')) name.remove_suffix(1);
        // seen is shared with synthesized entries, so an explicit "a/b/" and one implied by
        // "a/b/c" yield a single entry, whichever of them comes first.
        if (!seen.emplace(name).second) continue;
      }
      out.push_back(e);
      continue;
    }
    // At the top level every path qualifies for a synthesized entry.
    if (!dir.empty() && !path.starts_with(dir)) continue;
    std::string_view rest = path.substr(dir.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    std::string child(rest.substr(0, slash));
    if (!seen.insert(child).second) continue;
    FileInfo d;
    // With dir "a/" and path "a/b/c.txt", the child is "b", with Path "a/b/" and Name "b".
    d.Path = dir + child + "/";
    d.Name = child;
    d.IsDir = true;
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<FileInfo> stripFilePrefix(const std::vector<FileInfo>& entries, std::string_view prefix) {
  std::vector<FileInfo> out;
  for (const FileInfo& e : entries) {
    if (!std::string_view(e.Path).starts_with(prefix)) continue;
    std::string rest = e.Path.substr(prefix.size());
    // Entries outside the prefix, and the prefix's own entry, are dropped: with "pkg/", "pkg/a/b"
    // becomes Path "a/b", Name "b".
    if (rest.empty() || rest == "/") continue;
    FileInfo f = e;
    f.Name = extractName(rest);
    f.Path = std::move(rest);
    out.push_back(std::move(f));
  }
  return out;
}

base::Result<std::string> hashRaw(std::string_view data, std::string_view algorithm) {
  // The algorithm name is matched case-insensitively against four names; the digest is returned as
  // hex.
  std::string name = base::ToLowerASCII(algorithm);
  base::HashAlgorithm a;
  if (name == "md5") {
    a = base::HashAlgorithm::MD5;
  } else if (name == "sha1") {
    a = base::HashAlgorithm::SHA1;
  } else if (name == "sha256") {
    a = base::HashAlgorithm::SHA256;
  } else if (name == "sha512") {
    a = base::HashAlgorithm::SHA512;
  } else {
    return base::Failf("unsupported hash algorithm: {}", algorithm);
  }
  return base::DigestHex(a, data);
}

namespace {
// Reads from a view it does not own, so the viewed bytes must outlive the reader.
class ViewReader : public base::ReadCloser {
 public:
  explicit ViewReader(std::string_view v) : v_(v) {}
  base::IOResult Read(std::span<char> buf) override {
    // An empty buffer returns zero bytes with no error, even at the end.
    if (buf.empty()) return {};
    if (v_.empty()) return {0, base::ErrEOF};
    size_t n = std::min(buf.size(), v_.size());
    std::memcpy(buf.data(), v_.data(), n);
    v_.remove_prefix(n);
    return {n, {}};
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string_view v_;
};
}  // namespace

base::ReadCloserPtr viewReader(std::string_view v) { return std::make_unique<ViewReader>(v); }

// Zero means "use the default"; negative values pass through unchanged.
StreamOptions withDefaults(StreamOptions o) {
  if (o.MaxInputBytes == 0) o.MaxInputBytes = defaultMaxBytes;
  if (o.MaxEntryBytes == 0) o.MaxEntryBytes = defaultMaxBytes;
  if (o.MaxExpandedBytes == 0) o.MaxExpandedBytes = defaultMaxBytes;
  if (o.MaxEntries == 0) o.MaxEntries = defaultMaxEntries;
  return o;
}

base::Status checkEntry(const StreamOptions& o, int64_t entries, int64_t expanded, const FileInfo& e) {
  // entries counts entries already accepted: with MaxEntries 3, the fourth entry (entries == 3)
  // fails.
  if (entries >= o.MaxEntries) return base::Failf("{}: exceeds {}", ErrTooManyEntries, o.MaxEntries);
  // A size of -1 (unknown) passes; any other negative size is rejected.
  if ((e.Size < 0 && e.Size != -1) || e.Size > o.MaxEntryBytes)
    return base::Failf("{}: {} exceeds {} bytes", ErrEntryTooLarge, e.Path, o.MaxEntryBytes);
  // Written as a subtraction so that expanded plus Size cannot overflow: with MaxExpandedBytes
  // 100, expanded 70 and Size 40, 40 > 30 fails.
  if (e.Size > o.MaxExpandedBytes - expanded)
    return base::Failf("{}: {} exceeds remaining budget of {} bytes", ErrDecompressedTooLarge, e.Path,
                       o.MaxExpandedBytes - expanded);
  return base::Ok();
}

}  // namespace tarnwick::archives::detail
