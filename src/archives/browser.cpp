/*
 * Lists directories of an archive and extracts single files from it by reading the archive forward
 * from the start on every call, keeping no index between calls. OpenBrowserContext detects the
 * format through a chain of wrappers over the caller's reader. For zip and conda it reads the rest
 * of the input into memory; for other formats it keeps the chain for the first pass only. Each
 * later pass comes from openStream: from the held bytes, from that first reader once, or from the
 * reopen callback after that. The browse root is worked out on each call and put in front of
 * requested paths. Extract hands its live pass to the reader it returns, so the pass lasts until
 * that reader is closed.
 */
#include "archives/browser.h"

#include "archives/internal.h"
#include "base/fs_errors.h"
#include "base/text.h"

namespace tarnwick::archives {
namespace detail {

// One forward read of the archive; closing it closes the stream, then a
// reader obtained from the reopen callback.
struct browsePass {
  // The stream over the archive; when the pass came from the reopen callback it reads from
  // reopened.
  StreamPtr stream;
  base::ReadCloserPtr reopened;
  bool closed = false;

  // Closes the stream before the reader it reads from, and gathers both errors so a failure
  // closing the stream does not skip closing the reader.
  base::Status close() {
    // A second close returns success and closes nothing again.
    if (closed) return base::Ok();
    closed = true;
    base::Error streamErr = stream ? base::ErrorOf(stream->Close()) : base::Error{};
    base::Error readerErr = reopened ? base::ErrorOf(reopened->Close()) : base::Error{};
    if (base::Error e = base::Join({streamErr, readerErr})) return base::Fail(e);
    return base::Ok();
  }
  // A pass dropped on any error path still releases the stream and the reopened reader; the status
  // is discarded here.
  ~browsePass() { (void)close(); }
};

namespace {

// Walk callbacks return this to end a pass early; walk turns it into success.
const base::Error errStopBrowse = base::Error::New("stop browse");

// Tracks whether every entry's first path component is one and the same directory.
class rootDetector {
 public:
  // Whether detection can go on.
  bool add(const FileInfo& e) {
    // Once the entries are mixed, no later entry can restore a root.
    if (mixed) return false;
    std::string_view p = e.Path;
    size_t slash = p.find('/');
    std::string_view first = p.substr(0, slash);
    // An empty first component (a path starting with "/") or a top-level file such as "README"
    // rules out a common root; a directory entry "pkg" with no slash still counts as root "pkg".
    if (first.empty() || (slash == std::string_view::npos && !e.IsDir)) {
      mixed = true;
      return false;
    }
    if (root.empty()) {
      root = first;
    } else if (first != root) {
      mixed = true;
    }
    return !mixed;
  }
  // Root "pkg" gives "pkg/"; a mixed set, or no entries at all, gives empty text.
  std::string result() const { return !mixed && !root.empty() ? root + "/" : ""; }

  std::string root;
  bool mixed = false;
};

// Reads the bytes of the entry the pass currently stands at, and owns that pass so the stream
// stays open while reading.
class browsedFile : public base::ReadCloser {
 public:
  explicit browsedFile(std::unique_ptr<browsePass> pass) : pass_(std::move(pass)) {}
  base::IOResult Read(std::span<char> buf) override {
    // After Close has dropped the pass, reads fail with ErrClosed.
    if (!pass_) return {0, base::ErrClosed};
    return pass_->stream->Read(buf);
  }
  base::Status Close() override {
    if (!pass_) return base::Ok();
    auto st = pass_->close();
    pass_.reset();
    return st;
  }

 private:
  std::unique_ptr<browsePass> pass_;
};

// The target text of a symbolic link, served in place of following it.
class linkText : public base::ReadCloser {
 public:
  explicit linkText(std::string text) : text_(std::move(text)) {}
  base::IOResult Read(std::span<char> buf) override {
    if (at_ >= text_.size()) return {0, base::ErrEOF};
    // With text "a/b" and a 2-byte buffer, the first read gives 2 bytes, the second 1, and the
    // third EOF.
    size_t n = std::min(buf.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return {n, {}};
  }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string text_;
  size_t at_ = 0;
};

bool isSymlink(const FileInfo& e) { return (e.Mode & mode::Symlink) != 0; }

}  // namespace
}  // namespace detail

using detail::browsePass;

Browser::~Browser() = default;

// Stops at the first entry that rules a root out: "pkg/" and "pkg/a.txt" give "pkg/", and adding
// "other/x" gives "".
std::string CommonRoot(const std::vector<FileInfo>& entries) {
  detail::rootDetector d;
  for (const FileInfo& e : entries) {
    if (!d.add(e)) break;
  }
  return d.result();
}

std::string DisplayPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  while (!path.empty()) {
    auto [r, n] = base::DecodeRune(path);
    // Undecodable bytes (RuneError with width 1 or less), C0 controls and DEL become the UTF-8
    // bytes of U+FFFD; a literal U+FFFD in the input decodes with width 3 and is kept. "a\nb"
    // becomes "a\xEF\xBF\xBDb".
    if ((r == base::RuneError && n <= 1) || r < 0x20 || r == 0x7F) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(path.substr(0, static_cast<size_t>(n)));
    }
    // Advances at least one byte, so a zero width cannot stall the loop.
    path.remove_prefix(static_cast<size_t>(std::max(n, 1)));
  }
  return out;
}

std::string PreferredOrCommonRoot(const std::vector<FileInfo>& entries, std::string_view preferred) {
  if (!preferred.empty()) {
    for (const FileInfo& e : entries) {
      // The entry must be strictly longer than preferred, so an entry named exactly "package/"
      // does not qualify on its own.
      if (e.Path.starts_with(preferred) && e.Path.size() > preferred.size()) return std::string(preferred);
    }
  }
  return CommonRoot(entries);
}

base::Result<std::unique_ptr<Browser>> OpenBrowserContext(const base::Context& ctx, std::string_view filename,
                                                          base::Reader& r, ReopenFunc reopen, BrowseOptions options) {
  if (base::Error e = ctx.Err()) return base::Fail(e);
  const StreamOptions& l = options.Limits;
  // Negative limits are rejected; zeros are replaced with defaults by withDefaults.
  if (l.MaxInputBytes < 0 || l.MaxEntryBytes < 0 || l.MaxExpandedBytes < 0 || l.MaxEntries < 0)
    return base::Fail("stream limits must not be negative");
  options.Limits = detail::withDefaults(options.Limits);
  auto b = std::unique_ptr<Browser>(new Browser);
  // Each wrapper reads from the one pushed before it and is stored in firstChain_, so the chain
  // lives as long as the browser.
  b->firstChain_.push_back(detail::newContextReader(ctx, r));
  b->firstChain_.push_back(detail::newStreamInput(*b->firstChain_.back(), options.Limits.MaxInputBytes));
  // Detection reads from the chain; det->first is the format name, and det->second, when set,
  // becomes the new end of the chain.
  auto det = detail::detectStreamFormat(filename, *b->firstChain_.back());
  if (!det) return base::Fail(det.error());
  b->ctx_ = ctx;
  b->filename_ = std::string(filename);
  b->options_ = std::move(options);
  b->reopen_ = std::move(reopen);
  if (det->second) b->firstChain_.push_back(std::move(det->second));
  base::Reader& rest = *b->firstChain_.back();
  // Zip and conda are read whole into data_, and the chain is dropped; held_ then makes every pass
  // stream from data_ and never call reopen_.
  if (det->first == "zip" || det->first == "conda") {
    auto all = base::ReadAll(rest);
    if (!all) return base::Fail(all.error());
    b->data_ = std::move(*all);
    b->held_ = true;
    b->firstChain_.clear();
  } else {
    // For the other formats, the end of the chain serves the first pass only.
    b->first_ = &rest;
  }
  return b;
}

base::Result<std::unique_ptr<browsePass>> Browser::openStream() {
  if (base::Error e = ctx_.Err()) return base::Fail(e);
  auto pass = std::make_unique<browsePass>();
  // Held bytes can be streamed any number of times, so this branch has no limit on passes.
  if (held_) {
    auto s = OpenStreamBytesContext(ctx_, filename_, data_, options_.Limits);
    if (!s) return base::Fail(s.error());
    pass->stream = std::move(*s);
    return pass;
  }
  // first_ is cleared before use, so the caller's reader serves a single pass; every later pass
  // needs reopen_.
  if (first_) {
    base::Reader* first = first_;
    first_ = nullptr;
    auto s = OpenStreamContext(ctx_, filename_, *first, options_.Limits);
    if (!s) return base::Fail(s.error());
    pass->stream = std::move(*s);
    return pass;
  }
  if (!reopen_) return base::Failf("{}: reopening archive requires a callback", base::ErrUnsupported);
  auto r = reopen_();
  if (!r) return base::Fail(r.error(), "reopening archive");
  pass->reopened = std::move(*r);
  auto s = OpenStreamContext(ctx_, filename_, *pass->reopened, options_.Limits);
  // The reader is closed and reset here so the pass's own close does not close it a second time.
  if (!s) {
    (void)pass->reopened->Close();
    pass->reopened.reset();
    return base::Fail(s.error());
  }
  pass->stream = std::move(*s);
  return pass;
}

// Runs fn over each entry of a fresh pass; the pass is closed by its destructor when walk returns.
base::Status Browser::walk(const std::function<base::Status(const StreamEntry&)>& fn) {
  auto pass = openStream();
  if (!pass) return base::Fail(pass.error());
  for (;;) {
    StreamEntry e;
    if (auto st = (*pass)->stream->Next(e); !st) {
      // EOF from Next is the normal end of the archive.
      if (base::Is(st.error(), base::ErrEOF)) return base::Ok();
      return st;
    }
    if (auto st = fn(e); !st) {
      // errStopBrowse from fn ends the walk early as success; any other error is returned
      // unchanged.
      if (base::Is(st.error(), detail::errStopBrowse)) return base::Ok();
      return st;
    }
  }
}

base::Result<std::string> Browser::prefix() {
  const std::string& preferred = options_.PreferredRoot;
  // A fixed StripPrefix wins. With neither DetectRoot nor PreferredRoot set, no pass is read and
  // the result is StripPrefix, which may be empty.
  if (!options_.StripPrefix.empty() || (!options_.DetectRoot && preferred.empty())) return options_.StripPrefix;
  detail::rootDetector d;
  bool underPreferred = false;
  auto st = walk([&](const StreamEntry& e) -> base::Status {
    // The first entry strictly under the preferred root settles the answer: with "package/", the
    // entries "pkg/a" and then "package/b" give "package/".
    if (!preferred.empty() && e.Path.starts_with(preferred) && e.Path.size() > preferred.size()) {
      underPreferred = true;
      return base::Fail(detail::errStopBrowse);
    }
    // With a preferred root the whole archive is looked at: an entry
    // under it may come after entries that rule a common root out.
    if (!d.add(e) && preferred.empty()) return base::Fail(detail::errStopBrowse);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (underPreferred) return preferred;
  // Without DetectRoot, and with no entry under the preferred root, there is no root.
  return options_.DetectRoot ? d.result() : "";
}

// Reads the whole archive into memory as display-form entries, then picks the root in the same
// order of precedence as prefix.
base::Result<std::vector<FileInfo>> Browser::ListDir(std::string_view dir, std::map<std::string, std::string>* links) {
  std::vector<FileInfo> all;
  std::map<std::string, std::string> targets;
  auto st = walk([&](const StreamEntry& e) -> base::Status {
    FileInfo fi = static_cast<const FileInfo&>(e);
    fi.Path = DisplayPath(e.Path);
    fi.Name = DisplayPath(e.Name);
    // Targets are keyed by full display path, before the root is stripped.
    if (links && detail::isSymlink(e)) targets.emplace(fi.Path, e.Linkname);
    all.push_back(std::move(fi));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  std::string root = options_.StripPrefix;
  if (root.empty() && !options_.PreferredRoot.empty()) {
    root = PreferredOrCommonRoot(all, options_.PreferredRoot);
    // A detected common root that differs from the preferred one is used only when DetectRoot is
    // on.
    if (!options_.DetectRoot && root != options_.PreferredRoot) root.clear();
  } else if (root.empty() && options_.DetectRoot) {
    root = CommonRoot(all);
  }
  // The listing is taken at root plus dir, and then the root is stripped, so the listed paths are
  // relative to the root.
  std::vector<FileInfo> out = detail::listDir(all, root + std::string(dir));
  if (!root.empty()) out = detail::stripFilePrefix(out, root);
  if (links) {
    for (const FileInfo& fi : out) {
      // Listed paths are relative, so the root is added back for the lookup: root "pkg/" and
      // listed "bin/x" look up "pkg/bin/x".
      if (auto it = targets.find(root + fi.Path); it != targets.end()) (*links)[fi.Path] = it->second;
    }
  }
  return out;
}

base::Result<base::ReadCloserPtr> Browser::Extract(std::string_view path) {
  // Finding the root may take a full pass of its own, before the pass that looks for the file.
  auto root = prefix();
  if (!root) return base::Fail(root.error());
  auto pass = openStream();
  if (!pass) return base::Fail(pass.error());
  std::string want = *root + std::string(path);
  std::string_view trimmed = path;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // "docs" and "docs/" under root "pkg/" both give "pkg/docs/", which is used to tell a directory
  // request from a missing path.
  std::string dirForm = *root + std::string(trimmed) + "/";
  bool sawDir = false;
  for (;;) {
    StreamEntry e;
    auto st = (*pass)->stream->Next(e);
    if (!st) {
      (void)(*pass)->close();
      if (!base::Is(st.error(), base::ErrEOF)) return base::Fail(st.error());
      // A name that matched only a directory, or entries under one, reports ErrIsDirectory instead
      // of ErrNotExist.
      if (sawDir) return base::Failf("{}: {}", ErrIsDirectory, path);
      return base::Failf("{}: {}", base::ErrNotExist, path);
    }
    std::string shown = DisplayPath(e.Path);
    if (shown.starts_with(dirForm) || (e.IsDir && shown + "/" == dirForm)) sawDir = true;
    // A match on either the stored path or the display form lets names holding replaced bytes be
    // requested as listings show them; the first matching non-directory entry wins, and its pass
    // moves into openEntry.
    if ((e.Path == want || shown == want) && !e.IsDir) return openEntry(std::move(*pass), e, 0);
  }
}

// A hard link names an entry stored earlier under its full path; a chain of
// them is followed a few steps, never in a loop.
base::Result<base::ReadCloserPtr> Browser::extractLinked(const std::string& target, int hops) {
  // A fresh pass is needed because the target was stored earlier than the link, which the current
  // pass has already gone past.
  auto pass = openStream();
  if (!pass) return base::Fail(pass.error());
  for (;;) {
    StreamEntry e;
    auto st = (*pass)->stream->Next(e);
    if (!st) {
      (void)(*pass)->close();
      if (!base::Is(st.error(), base::ErrEOF)) return base::Fail(st.error());
      return base::Failf("{}: {}", base::ErrNotExist, target);
    }
    // Matched on the stored path only, with no root added, since a hard link names the full stored
    // path.
    if (e.Path == target && !e.IsDir) return openEntry(std::move(*pass), e, hops);
  }
}

// A symbolic link reads as its target's text, a hard link as the entry it
// names, anything else as its own bytes, read on from the pass that found it.
base::Result<base::ReadCloserPtr> Browser::openEntry(std::unique_ptr<detail::browsePass> pass, const StreamEntry& e,
                                                     int hops) {
  if (detail::isSymlink(e)) {
    (void)pass->close();
    return base::ReadCloserPtr(std::make_unique<detail::linkText>(e.Linkname));
  }
  if (e.IsHardlink) {
    (void)pass->close();
    // The chain stops after 8 hops, and a link naming itself fails at once; both report
    // ErrNotExist for the link's path.
    if (hops >= 8 || e.Linkname == e.Path) return base::Failf("{}: {}", base::ErrNotExist, e.Path);
    return extractLinked(e.Linkname, hops + 1);
  }
  // The pass moves into the reader, so the entry's bytes are read from where this pass stands.
  return base::ReadCloserPtr(std::make_unique<detail::browsedFile>(std::move(pass)));
}

}  // namespace tarnwick::archives
