#pragma once
// What the in-memory readers, the bounded stream and the browser share:
// format names and their detection, entry records from tar and zip
// headers, budgets, directory listing rules and hashing.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archives/archives.h"
#include "archives/decompress.h"
#include "archives/stream.h"
#include "archives/tar.h"
#include "archives/zip.h"
#include "base/context.h"

namespace tarnwick::archives::detail {

// Format names: "tar", "tgz", "tar.gz", "tar.bz2", "tar.xz", "tar.zst",
// "zip", "gem", "conda", "gzip", "bzip2", "xz", "zstd"; empty when unknown.
std::string_view detectFormat(std::string_view filename);
std::string_view detectContentFormat(std::string_view data);
std::string_view detectContentPrefixFormat(std::string_view data);

// The decompressed view of r; errors carry "opening gzip: ..." and the like.
base::Result<base::ReadCloserPtr> tarContentReader(base::Reader& r, Compression c);
// The same over compressed bytes in memory, for the in-memory tar reader.
base::Result<base::ReadCloserPtr> tarContentBytes(std::string_view data, Compression c);

base::Status checkArchiveEntryCount(int64_t count);

FileInfo fileInfoFromTar(const TarHeader& h);
FileInfo fileInfoFromZip(const ZipFile& f);
// The mode flags fileInfoFromZip gives f, and whether the archive recorded any.
uint32_t zipMode(const ZipFile& f, bool& hasMode);
// The last segment of path, a trailing slash aside; a view into path.
std::string_view extractName(std::string_view path);
std::string normalizeDir(std::string_view dir);
bool isInDir(std::string_view path, std::string_view dir);
// The entries directly under dir, deeper ones as one made-up directory each.
std::vector<FileInfo> listDir(const std::vector<FileInfo>& entries, std::string_view dir);
// Entries below prefix, re-rooted; the prefix directory itself disappears.
std::vector<FileInfo> stripFilePrefix(const std::vector<FileInfo>& entries, std::string_view prefix);
base::Result<std::string> hashRaw(std::string_view data, std::string_view algorithm);

// A stream reader over bytes that are not copied.
base::ReadCloserPtr viewReader(std::string_view v);

struct tarFileEntry {
  FileInfo info;
  std::string_view data;               // into the archive, or into owned
  std::shared_ptr<const void> owned;   // decompressed content
};

class tarReader : public Reader {
 public:
  explicit tarReader(std::string_view raw) : raw_(raw) {}
  base::Status Close() override;
  base::Result<base::ReadCloserPtr> Extract(std::string_view path) override;
  base::Result<std::string> Hash(std::string_view algorithm) override;
  base::Result<std::vector<FileInfo>> List() override;
  base::Result<std::vector<FileInfo>> ListDir(std::string_view dir) override;

  void add(tarFileEntry e) { files_.push_back(std::move(e)); }
  void buildIndex();
  std::vector<tarFileEntry>& files() { return files_; }

 private:
  std::string_view raw_;
  std::vector<tarFileEntry> files_;
  std::unordered_map<std::string, size_t> index_;
};

base::Result<std::unique_ptr<tarReader>> openTarWithInitialEntryCount(std::string_view data, Compression c,
                                                                      int64_t initial);

// Whether the tar read from r is a Hex package: its first four members are
// exactly VERSION ("3"), CHECKSUM (64 upper-case hex digits),
// metadata.config and contents.tar.gz.
base::Result<bool> isHex(base::Reader& r, const StreamOptions& options);

// The entry check of the stream, shared with the Hex probe.
base::Status checkEntry(const StreamOptions& o, int64_t entries, int64_t expanded, const FileInfo& e);
StreamOptions withDefaults(StreamOptions o);

// Format detection of the stream over r: the format and, when the bytes
// decided it, a reader that gives the examined bytes again before the rest.
base::Result<std::pair<std::string, std::unique_ptr<base::Reader>>> detectStreamFormat(std::string_view filename,
                                                                                       base::Reader& r);
// The raw input budget over r (borrowed).
std::unique_ptr<base::Reader> newStreamInput(base::Reader& r, int64_t limit);
std::unique_ptr<base::Reader> newContextReader(const base::Context& ctx, base::Reader& r);

}  // namespace tarnwick::archives::detail
