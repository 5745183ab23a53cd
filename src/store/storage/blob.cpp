#include "store/storage/blob.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "store/storage/file_bucket.h"
#include "store/storage/gcs_storage.h"
#include "store/storage/stored_digest.h"

namespace tarnwick::storage {

namespace fs = std::filesystem;

namespace {

// The name of a folder made for one fetch: a fetch id.
bool isFetchFolderName(std::string_view name) {
  // Exactly 16 lowercase hex characters, the form NewFetchID makes from 8 bytes; uppercase hex
  // does not match.
  if (name.size() != 16) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// mkdir -p with permission bits 0755 for what it creates.
base::Status makeDirs(const std::string& dir) {
  // An empty path fails with an error in the form mkdir itself would give.
  if (dir.empty()) return base::Fail("mkdir : no such file or directory");
  // Creates each prefix that ends before a "/" and then the whole path, e.g. "/a/b" tries "/a" and
  // then "/a/b"; starting at 1 skips the bare root "/", and EEXIST lets existing parts pass.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string p = dir.substr(0, i);
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(fmt::format("mkdir {}: {}", p, std::strerror(errno)));
    }
  }
  struct stat st;
  // EEXIST is also returned when a plain file holds the name, so the final stat is what proves a
  // directory is there.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(fmt::format("mkdir {}: not a directory", dir));
  return base::Ok();
}

}  // namespace

std::string Blob::localPath(std::string_view key) const {
  // Only file storage has a root, so every other store reports no local path.
  if (fileRoot_.empty()) return {};
  // Built in place: this runs on every cache hit.
  std::string path;
  // The reserve assumes the escaped key is about as long as the key; a longer escape only grows
  // the string.
  path.reserve(fileRoot_.size() + 1 + key.size());
  path.append(fileRoot_).push_back('/');
  const size_t escStart = path.size();
  appendEscapedKey(path, key);
  const std::string_view esc = std::string_view(path).substr(escStart);
  // An empty, "." or absolute escaped key gets no local path.
  if (esc.empty() || esc == "." || esc[0] == '/') return {};
  size_t start = 0;
  for (;;) {
    size_t end = esc.find('/', start);
    std::string_view seg = esc.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Every segment is checked: an empty, "." or ".." segment (from "a//b", a trailing "/" or
    // "a/../b") gives "", so the key falls back to the driver's reader in Open.
    if (seg.empty() || seg == "." || seg == "..") return {};
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path;
}

// Removes "<path>.attrs" next to the key's file before a store; a failed unlink, including a
// missing sidecar, is ignored.
void Blob::clearLegacySidecar(std::string_view key) const {
  std::string p = localPath(key);
  if (p.empty()) return;
  ::unlink((p + ".attrs").c_str());
}

void Blob::removeFetchFolder(std::string_view key) const {
  std::string p = localPath(key);
  if (p.empty()) return;
  fs::path d = fs::path(p).parent_path();
  // The root itself is never removed, and neither is a parent whose name is not a fetch id.
  if (d == fs::path(fileRoot_)) return;
  // rmdir removes only an empty directory, so a folder still holding another fetch's files is left
  // alone.
  if (!isFetchFolderName(d.filename().string())) return;
  ::rmdir(d.c_str());  // fails, and stays, when something is still inside
}

base::Status Blob::Close() { return bucket_->Close(); }

base::Status Blob::Delete(const base::Context& ctx, std::string_view key) {
  // The key's entry in kept_ is dropped before the object is deleted, so kept_ holds nothing for
  // it afterwards.
  if (std::string p = localPath(key); !p.empty()) kept_.Forget(p);
  // A missing object counts as deleted, so deleting twice succeeds, and the fetch-folder clean-up
  // still runs.
  if (auto st = bucket_->Delete(ctx, key); !st && !base::Is(st.error(), ErrCodeNotFound)) {
    return base::Fail(st.error(), "deleting object");
  }
  removeFetchFolder(key);
  return base::Ok();
}

base::Result<bool> Blob::Exists(const base::Context& ctx, std::string_view key) {
  auto r = bucket_->Exists(ctx, key);
  if (!r) return base::Fail(r.error(), "checking existence");
  return *r;
}

base::Result<base::ReadCloserPtr> Blob::Open(const base::Context& ctx, std::string_view key) {
  // With a local path, reads go only through kept_ and never to the driver; a missing file becomes
  // ErrBlobNotFound.
  if (std::string p = localPath(key); !p.empty()) {
    auto f = kept_.Open(p);
    if (f) return f;
    if (base::Is(f.error(), ErrCodeNotFound)) return base::Fail(ErrBlobNotFound);
    return base::Fail(f.error(), "opening local reader");
  }
  auto r = bucket_->NewReader(ctx, key);
  if (r) return r;
  if (base::Is(r.error(), ErrCodeNotFound)) return base::Fail(ErrBlobNotFound);
  return base::Fail(r.error(), "opening reader");
}

base::Result<std::string> Blob::SignedURL(const base::Context& ctx, std::string_view key, base::Duration lifetime) {
  auto r = bucket_->SignedURL(ctx, key, "GET", lifetime);
  if (r) return r;
  // Maps a driver that cannot sign to ErrSignedURLUnsupported, so callers can tell it from a
  // failure to sign.
  if (base::Is(r.error(), ErrCodeUnimplemented)) return base::Fail(ErrSignedURLUnsupported);
  return base::Fail(r.error(), "signing URL");
}

base::Result<int64_t> Blob::Size(const base::Context& ctx, std::string_view key) {
  auto a = bucket_->GetAttributes(ctx, key);
  if (a) return a->Size;
  if (base::Is(a.error(), ErrCodeNotFound)) return base::Fail(ErrBlobNotFound);
  return base::Fail(a.error(), "getting attributes");
}

base::Result<StoreResult> Blob::Store(const base::Context& ctx, std::string_view key, base::Reader& r) {
  clearLegacySidecar(key);
  // The digest wraps r, so every byte copied is hashed as it passes and hex() gives the digest of
  // exactly what was written.
  storedDigest digest(r);
  // The writer's own context: cancelling it before Close is how a failed
  // copy tells the driver to throw the partial object away.
  auto [wctx, cancel] = base::WithCancel(ctx);
  // The guard cancels wctx on every return; after a successful Close the object is already
  // committed, so this cancel does not discard it.
  struct CancelOnExit {
    base::CancelFunc c;
    ~CancelOnExit() { c(); }
  } guard{cancel};
  auto w = bucket_->NewWriter(wctx, key, WriterOptions{});
  if (!w) return base::Fail(w.error(), "creating writer");
  auto n = base::Copy(**w, digest.reader());
  if (!n) {
    // Cancelling before Close makes the writer discard the partial object; the Close error is
    // dropped because the copy error is the one reported.
    cancel();
    (void)(*w)->Close();
    return base::Fail(n.error(), "writing content");
  }
  // A failed Close means the object was not committed, so no StoreResult is returned.
  if (auto st = (*w)->Close(); !st) return base::Fail(st.error(), "closing writer");
  return StoreResult{*n, digest.hex()};
}

base::Result<int64_t> Blob::UsedSpace(const base::Context& ctx) {
  int64_t total = 0;
  // An empty prefix lists every object; entries marked IsDir add nothing.
  auto st = bucket_->List(ctx, "", [&](ListedObject o) {
    if (!o.IsDir) total += o.Size;
  });
  if (!st) return base::Fail(st.error(), "listing objects");
  // Unfinished writes take space too.
  auto temps = SweepTemporaryFiles(ctx, base::Time{});
  // The sweep's KeptBytes is added to the total; for a store without fileRoot_ the sweep is empty
  // and adds zero.
  if (!temps) return base::Fail(temps.error(), "listing temporary files");
  return total + temps->KeptBytes;
}

base::Result<TempSweep> Blob::SweepTemporaryFiles(const base::Context& ctx, base::Time cutoff) {
  if (fileRoot_.empty()) return TempSweep{};
  return SweepTempFiles(ctx, fileRoot_, cutoff);
}

base::Result<std::optional<int64_t>> Blob::FreeBytes() {
  // An empty optional means the free space is unknown, which differs from zero free bytes.
  if (fileRoot_.empty()) return std::optional<int64_t>();
  struct statvfs vfs {};
  if (::statvfs(fileRoot_.c_str(), &vfs) != 0) {
    return base::Fail(fmt::format("statvfs {}: {}", fileRoot_, std::strerror(errno)));
  }
  // Blocks free to unprivileged users times the fragment size, e.g. 1000 × 4096 gives 4096000
  // bytes.
  return std::optional<int64_t>(static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize));
}

base::Result<std::vector<ObjectInfo>> Blob::ListPrefix(const base::Context& ctx, std::string_view prefix) {
  std::vector<ObjectInfo> out;
  auto st = bucket_->List(ctx, prefix, [&](ListedObject o) {
    if (o.IsDir) return;
    out.push_back({std::move(o.Key), o.Size, o.ModTime});
  });
  if (!st) return base::Fail(st.error(), "listing objects");
  return out;
}

base::Result<std::unique_ptr<Bucket>> OpenBucketURL(const base::Context& ctx, std::string_view url) {
  // Schemes match only exact lowercase prefixes.
  if (url.starts_with("file://")) return OpenFileBucket(url);
  if (url.starts_with("s3://")) return OpenS3Bucket(ctx, url);
  if (url.starts_with("azblob://")) return OpenAzureBucket(ctx, url);
  auto colon = url.find(':');
  std::string scheme(colon == std::string_view::npos ? std::string_view() : url.substr(0, colon));
  return base::Fail(fmt::format("unknown storage URL scheme {} in {}; known: azblob, file, gs, s3",
                                base::Quote(scheme), base::Quote(url)));
}

base::Result<std::unique_ptr<Storage>> OpenBucket(const base::Context& ctx, std::string_view url) {
  if (url.starts_with("gs://")) return OpenGCS(ctx, url);
  std::string libURL(url);
  std::string root;
  if (url.starts_with("file://")) {
    std::string dir(url.substr(7));
    if (auto st = makeDirs(dir); !st) return base::Fail(st.error(), "creating directory");
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (ec) return base::Fail(base::Error::New(ec.message()), "resolving path");
    // Trailing slashes are cut but "/" alone is kept, e.g. "/srv/data/" becomes "/srv/data", so
    // localPath never builds "//".
    root = abs.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // This rebuilt URL is both what the file driver opens and what URL() returns; other URLs pass
    // unchanged and root stays "".
    libURL = "file://" + root + "?no_tmp_dir=true&metadata=skip";
  }
  auto b = OpenBucketURL(ctx, libURL);
  if (!b) return base::Fail(b.error(), "opening bucket");
  return std::unique_ptr<Storage>(std::make_unique<Blob>(std::move(*b), std::move(libURL), std::move(root)));
}

std::string NewFetchID() {
  // Eight bytes hex-encode to 16 lowercase characters, the form isFetchFolderName accepts.
  auto b = base::RandomBytes(8);
  // The system's random source does not fail on a working system; should it,
  // the process cannot name fetches safely and must not go on.
  if (!b) std::abort();
  return base::HexEncode(*b);
}

}  // namespace tarnwick::storage
