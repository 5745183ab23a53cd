#pragma once
// Answering Git clients from the mirrors: a lease holds a mirror for one
// request (refreshed first for a ref advertisement or when it is missing),
// and the answers are git's own upload-pack run on the mirror with the
// client's protocol version, its output streamed straight to the client.
// Upload-pack bodies are read before the mirror is opened: in memory when
// small, spooled to a private file otherwise, and never past the cache's
// body limit, before or after gzip.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/io.h"
#include "gitcache/cache.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace tarnwick::gitcache {

inline const base::Error errInvalidRepositoryKey = base::Error::New("invalid repository key");
inline const base::Error errRequestBodyTooLarge = base::Error::New("request body too large");

struct OpenOptions {
  bool Refresh = false;     // bring the mirror up to date first (ref advertisements)
  bool FetchWants = false;  // fetch wanted objects the mirror lacks before upload-pack
};

// A read upload-pack body. Closing it deletes its spool file.
class Request {
 public:
  Request() = default;
  Request(Request&& o) noexcept;
  Request& operator=(Request&& o) noexcept;
  ~Request() { Close(); }

  // The whole body from its first byte.
  base::ReadCloserPtr reader() const;
  void Close();

  bool gzip = false;
  std::string data;   // the body, when smaller than 1 MiB
  int file = -1;      // the spool file holding it otherwise
  std::string path;   // the spool file's name
};

// One request's hold on a mirror: while held, the mirror cannot be evicted.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& o) noexcept { *this = std::move(o); }
  Lease& operator=(Lease&& o) noexcept;
  ~Lease() { Release(); }

  // Whether the mirror was on disk before the request, any refresh aside.
  bool Hit() const { return hit; }
  // Gives the mirror back; later calls do nothing.
  void Release();

  void ServeInfoRefs(net::ResponseWriter& w, net::Request& r);
  void ServeUploadPack(net::ResponseWriter& w, net::Request& r, const Request& req);

  Cache* cache = nullptr;
  std::shared_ptr<repo> repo_;
  std::string repoURL;
  bool hit = false;
  bool fetchWants = false;
};

// Passes at most remaining bytes of r; past them it fails with
// errRequestBodyTooLarge, and keeps failing.
class bodyLimit : public base::Reader {
 public:
  bodyLimit(base::Reader& r, int64_t budget) : r_(r), remaining(budget) {}
  base::IOResult Read(std::span<char> buf) override;
  bool passed() const { return exceeded.load(); }

 private:
  base::Reader& r_;

 public:
  int64_t remaining;
  std::atomic<bool> exceeded{false};
};

// The client's protocol text from its Git-Protocol header, or empty when it
// holds anything but letters, digits and "=:._-".
std::string gitProtocol(const net::Request& r);
bool isProtocolV2(std::string_view protocol);
// The command of a protocol v2 request ("ls-refs", "fetch"), empty for
// others, and the body replayed whole.
std::pair<std::string, base::ReadCloserPtr> requestCommand(base::ReadCloserPtr body);

}  // namespace tarnwick::gitcache
