#pragma once
// The archive browser: which entries a directory holds and what bytes a
// file holds, for one cached archive, within the stream budgets. It keeps no
// index: every call reads the archive again from the start through a new
// bounded stream, from the reader given at opening the first time and from
// the reopen callback afterwards. Zip and conda, which cannot be read
// forward, are held in memory once and streamed from there.
#include <functional>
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
};

// Returns a fresh reader of the whole archive; the browser closes it.
using ReopenFunc = std::function<base::Result<base::ReadCloserPtr>()>;

namespace detail {
struct browsePass;
}

class Browser {
 public:
  ~Browser();
  // Entries directly under dir, relative to the browse root ("" is the root).
  base::Result<std::vector<FileInfo>> ListDir(std::string_view dir);
  // The bytes of the file at path, relative to the browse root. Closing the
  // reader ends the pass.
  base::Result<base::ReadCloserPtr> Extract(std::string_view path);

 private:
  friend base::Result<std::unique_ptr<Browser>> OpenBrowserContext(const base::Context&, std::string_view,
                                                                    base::Reader&, ReopenFunc, BrowseOptions);
  Browser() = default;
  base::Result<std::unique_ptr<detail::browsePass>> openStream();
  base::Status walk(const std::function<base::Status(const StreamEntry&)>& fn);
  base::Result<std::string> prefix();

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

// The single top-level directory all entries share, with a trailing "/", or
// empty text.
std::string CommonRoot(const std::vector<FileInfo>& entries);

}  // namespace tarnwick::archives
