#pragma once
// The archive browser: which entries a directory holds and what bytes a
// file holds, for one cached archive, within the stream budgets. It keeps no
// index: every call reads the archive again from the start through a new
// bounded stream, from the reader given at opening the first time and from
// the reopen callback afterwards. Zip and conda, which cannot be read
// forward, are held in memory once and streamed from there.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archives.h"
#include "archives/stream.h"
#include "base/context.h"
#include "base/io.h"

namespace tarnwick::archives {

inline const base::Error ErrIsDirectory = base::Error::New("path is a directory");

struct BrowseOptions {
  StreamOptions Limits;
  std::string StripPrefix;  // a fixed root such as "package/"; wins over detection
  bool DetectRoot = false;  // use the common top-level directory as root
  // A root such as "package/", used when any entry lies under it; otherwise
  // DetectRoot decides. Packers that name the folder otherwise (after the
  // package, say) still get their single root.
  std::string PreferredRoot;
};

// Returns a fresh reader of the whole archive; the browser closes it.
using ReopenFunc = std::function<base::Result<base::ReadCloserPtr>()>;

namespace detail {
struct browsePass;
}

class Browser {
 public:
  ~Browser();
  // Entries directly under dir, relative to the browse root ("" is the root),
  // their paths and names in their DisplayPath form. When links is given,
  // it receives the target of every symbolic link listed, by listed path.
  base::Result<std::vector<FileInfo>> ListDir(std::string_view dir,
                                              std::map<std::string, std::string>* links = nullptr);
  // The bytes of the file at path, relative to the browse root, named as
  // stored or in its DisplayPath form. A hard link gives its target's bytes
  // (read by another pass, within the same budgets); a symbolic link gives
  // its target text and is never followed. Closing the reader ends the pass.
  base::Result<base::ReadCloserPtr> Extract(std::string_view path);

 private:
  friend base::Result<std::unique_ptr<Browser>> OpenBrowserContext(const base::Context&, std::string_view,
                                                                    base::Reader&, ReopenFunc, BrowseOptions);
  Browser() = default;
  base::Result<std::unique_ptr<detail::browsePass>> openStream();
  base::Status walk(const std::function<base::Status(const StreamEntry&)>& fn);
  base::Result<std::string> prefix();
  base::Result<base::ReadCloserPtr> extractLinked(const std::string& target, int hops);
  // What the entry the pass stands at reads as, hops hard links into a chain.
  base::Result<base::ReadCloserPtr> openEntry(std::unique_ptr<detail::browsePass> pass, const StreamEntry& e, int hops);

  base::Context ctx_;
  std::string filename_;
  BrowseOptions options_;
  ReopenFunc reopen_;
  std::vector<std::unique_ptr<base::Reader>> firstChain_;  // wrappers over the caller's reader
  base::Reader* first_ = nullptr;
  std::string data_;
  bool held_ = false;
};

// r stays the caller's: close it after the browser is done.
base::Result<std::unique_ptr<Browser>> OpenBrowserContext(const base::Context& ctx, std::string_view filename,
                                                          base::Reader& r, ReopenFunc reopen, BrowseOptions options);

// A stored path as listings show it and file requests can name it back:
// bytes that are not UTF-8, and control characters (a name may hold a
// newline), each become U+FFFD.
std::string DisplayPath(std::string_view path);

// The single top-level directory all entries share, with a trailing "/", or
// empty text.
std::string CommonRoot(const std::vector<FileInfo>& entries);
// preferred when any entry lies under it (and it is not empty), else
// CommonRoot of the entries.
std::string PreferredOrCommonRoot(const std::vector<FileInfo>& entries, std::string_view preferred);

}  // namespace tarnwick::archives
