// Serving artifacts: redirects, entity tags, one byte range, HEAD, and the
// mapping of the core's errors to replies.
#include "core/artifacts/serve.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "core/integrity/integrity_checks.h"
#include "core/policy/package_routes.h"
#include "core/requests/request_paths.h"
#include "core/requests/upstream_held.h"
#include "net/client.h"

namespace tarnwick::handler {

std::string artifactETag(std::string_view digest) {
  size_t colon = digest.find(':');
  // A digest without an algorithm never comes from a record; it names no
  // bytes we could vouch for, so it gives no tag.
  if (colon == std::string_view::npos) return {};
  std::string tag;
  tag.reserve(digest.size() - colon + 1);
  tag.push_back('"');
  tag.append(digest.substr(colon + 1));
  tag.push_back('"');
  return tag;
}

void ServeArtifactRequest(net::ResponseWriter& w, const net::Request* r, CacheResult result) {
  serveArtifactResponse(w, r ? std::string_view(r->Method) : std::string_view("GET"), r, result);
}

namespace {

// HTTP dates name whole seconds: a blob stored within the second a client
// was told counts as not modified since it.
base::Time wholeSeconds(base::Time t) {
  return base::Time(std::chrono::seconds(t.UnixNano() / 1'000'000'000));
}

}  // namespace

bool artifactNotModified(const net::Request& r, std::string_view etag, base::Time storedAt) {
  if (r.Method != "GET" && r.Method != "HEAD") return false;
  // An entity tag, when the client sends one, decides alone: a date cannot
  // tell two versions stored within one second apart.
  auto tags = r.Header.Values("If-None-Match");
  if (!tags.empty()) {
    for (std::string_view v : tags) {
      if (ifNoneMatchHits(v, etag)) return true;
    }
    return false;
  }
  std::string_view since = r.Header.Get("If-Modified-Since");
  if (since.empty() || storedAt.IsZero()) return false;
  auto t = base::ParseHTTPDate(since);
  return t && wholeSeconds(storedAt) <= *t;
}

void serveArtifactResponse(net::ResponseWriter& w, std::string_view method, const net::Request* r,
                           CacheResult& result) {
  std::string etag = artifactETag(result.Artifact.Digest);
  if (!result.StoredAt.IsZero()) w.Header().Set("Last-Modified", base::FormatHTTPDate(wholeSeconds(result.StoredAt)));
  if (r != nullptr && artifactNotModified(*r, etag, result.StoredAt)) {
    // The client holds these bytes already: nothing of the blob is read.
    if (result.Reader) (void)result.Reader->Close();
    if (!etag.empty()) w.Header().Set("ETag", etag);
    w.WriteHeader(304);
    return;
  }
  if (!result.RedirectURL.empty()) {
    if (!etag.empty()) w.Header().Set("ETag", etag);
    w.Header().Set("Location", result.RedirectURL);
    w.WriteHeader(302);
    return;
  }

  struct closer {
    base::ReadCloserPtr& r;
    ~closer() {
      if (r) (void)r->Close();
    }
  } closeReader{result.Reader};

  const artifacts::Artifact& a = result.Artifact;
  if (!a.MediaType.empty()) w.Header().Set("Content-Type", a.MediaType);
  if (!etag.empty()) w.Header().Set("ETag", etag);

  auto* seeker = dynamic_cast<base::Seeker*>(result.Reader.get());
  if ((seeker != nullptr || result.rangeable) && a.Size >= 0) {
    w.Header().Set("Accept-Ranges", "bytes");
    if (seeker != nullptr && r != nullptr && serveArtifactRange(w, *r, result, *seeker)) return;
  }

  if (a.Size > 0 || (method == "HEAD" && a.Size == 0)) w.Header().Set("Content-Length", std::to_string(a.Size));
  w.WriteHeader(200);
  if (method == "HEAD" || !result.Reader) return;
  if (sendStoredFile(w, *result.Reader, a.Size)) return;
  copyArtifactBody(w, *result.Reader, a.Size, false);
}

bool serveArtifactRange(net::ResponseWriter& w, const net::Request& r, CacheResult& result, base::Seeker& seeker) {
  if (r.Method != "GET") return false;
  auto ranges = r.Header.Values("Range");
  if (ranges.size() != 1) return false;
  if (!ifRangeMatches(r, w.Header().Get("ETag"))) return false;
  const int64_t size = result.Artifact.Size;
  byteRange br = parseByteRange(ranges[0], size);
  if (!br.recognised) return false;
  if (!br.satisfiable) {
    w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(416);
    return true;
  }
  // A range cannot be checked on its own: the blob must have verified whole.
  if (auto st = verifyWholeForRange(result); !st) {
    for (std::string_view h : {"Content-Type", "Content-Length", "ETag", "Accept-Ranges"}) w.Header().Del(h);
    const bool damaged = base::Is(st.error(), errDigestMismatch);
    net::Error(w, damaged ? "cached artifact failed integrity check" : "failed to read cached artifact", 500);
    return true;
  }
  if (auto pos = seeker.Seek(br.start, base::Whence::Start); !pos) {
    for (std::string_view h : {"Content-Type", "Content-Length", "ETag", "Accept-Ranges"}) w.Header().Del(h);
    net::Error(w, "failed to seek cached artifact", 500);
    return true;
  }
  const int64_t length = br.end - br.start + 1;
  w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.end, size));
  w.Header().Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  copyArtifactBody(w, *result.Reader, length, true);
  return true;
}

base::Status verifyWholeForRange(CacheResult& result) {
  auto* source = dynamic_cast<verifiedSource*>(result.Reader.get());
  if (source == nullptr) return base::Ok();  // nothing recorded to check it against
  std::optional<storage::ObjectVersion> version;
  if (auto* v = dynamic_cast<storage::VersionedReader*>(source->unreadSource())) version = v->Version();
  const bool memo = version && result.verified != nullptr && !result.storagePath.empty();
  if (memo && result.verified->verified(result.storagePath, *version)) return base::Ok();
  // Read to the end through the verifying reader: a blob that fails reports
  // it there, and its hook drops the record as a full read would.
  base::BufferPool::Lease lease = base::CopyBuffers().Get();
  for (;;) {
    base::IOResult rd = result.Reader->Read(lease.span());
    if (!rd.err) continue;
    if (!base::Is(rd.err, base::ErrEOF)) return base::Fail(rd.err);
    break;
  }
  if (memo) result.verified->remember(result.storagePath, *version);
  return base::Ok();
}

bool ifRangeMatches(const net::Request& r, std::string_view etag) {
  auto values = r.Header.Values("If-Range");
  if (values.empty()) return true;
  if (values.size() > 1 || etag.empty()) return false;
  // Only a strong tag equal byte for byte: a date names no particular
  // bytes, so it never lets a range through.
  return base::TrimSpace(values[0]) == etag;
}

std::optional<int64_t> parseRangeNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

byteRange parseByteRange(std::string_view value, int64_t size) {
  byteRange out;
  value = base::TrimSpace(value);
  size_t eq = value.find('=');
  if (eq == std::string_view::npos) return out;
  if (!base::EqualFoldASCII(base::TrimSpace(value.substr(0, eq)), "bytes")) return out;
  std::string_view spec = base::TrimSpace(value.substr(eq + 1));
  // A list of ranges would need a multipart answer; the whole body serves
  // such clients just as well.
  if (spec.empty() || spec.find(',') != std::string_view::npos) return out;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return out;
  std::string_view first = spec.substr(0, dash), second = spec.substr(dash + 1);

  if (!first.empty()) {
    auto n = parseRangeNumber(first);
    if (!n) return out;
    int64_t last = size - 1;
    if (!second.empty()) {
      auto m = parseRangeNumber(second);
      if (!m || *m < *n) return out;
      last = std::min(*m, size - 1);
    }
    out.recognised = true;
    if (size == 0 || *n >= size) return out;
    out.satisfiable = true;
    out.start = *n;
    out.end = last;
    return out;
  }
  auto k = parseRangeNumber(second);
  if (!k) return out;
  out.recognised = true;
  if (size == 0 || *k == 0) return out;
  out.satisfiable = true;
  out.start = *k < size ? size - *k : 0;
  out.end = size - 1;
  return out;
}

bodyCopy copyBody(net::ResponseWriter& w, base::Reader& reader, int64_t length, bool limited) {
  base::BufferPool::Lease lease = base::CopyBuffers().Get();
  std::span<char> buf = lease.span();
  bodyCopy out;
  const bool bounded = limited || length > 0;
  for (;;) {
    std::span<char> chunk = buf;
    if (limited) {
      int64_t left = length - out.written;
      if (left <= 0) break;
      if (static_cast<int64_t>(chunk.size()) > left) chunk = chunk.first(static_cast<size_t>(left));
    }
    base::IOResult rd = reader.Read(chunk);
    if (rd.n > 0) {
      size_t n = rd.n;
      // Never more than the announced length: the excess is not sent and
      // the copy fails.
      if (bounded && out.written + static_cast<int64_t>(n) > length) {
        n = static_cast<size_t>(length - out.written);
        out.err = errBodyTooLong;
      }
      if (n > 0) {
        if (auto st = base::WriteAll(w, std::string_view(chunk.data(), n)); !st) {
          out.err = st.error();
          return out;
        }
      }
      out.written += static_cast<int64_t>(n);
      if (out.err) return out;
      // A body of unknown length is a stream still arriving from upstream:
      // what came so far goes out now rather than when a buffer fills.
      if (length < 0 && !limited) {
        if (auto st = w.Flush(); !st) {
          out.err = st.error();
          return out;
        }
      }
    }
    if (rd.err) {
      if (!base::Is(rd.err, base::ErrEOF)) out.err = rd.err;
      break;
    }
  }
  if (!out.err && bounded && out.written != length) {
    out.err = base::Errorf("{}: body ended after {} of {} bytes", base::ErrUnexpectedEOF, out.written, length);
  }
  return out;
}

bool copyArtifactBody(net::ResponseWriter& w, base::Reader& reader, int64_t length, bool limited) {
  bodyCopy c = copyBody(w, reader, length, limited);
  if (c.err) w.Abort();
  return !c.err;
}

void JSONError(net::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = "{\"error\":";
  base::AppendQuote(body, message);
  body.push_back('}');
  (void)w.Write(body);
}

void Proxy::serveArtifactError(net::ResponseWriter& w, const base::Error& err, std::string_view message) {
  if (base::Is(err, errUpstreamNotFound)) return net::Error(w, "not found", 404);
  if (base::Is(err, ErrScanBlocked) || base::Is(err, ErrVersionDenied)) return JSONError(w, 403, err.Message());
  if (base::Is(err, errPushedArtifactGone)) return net::Error(w, "not found", 404);
  if (base::Is(err, errPushedArtifactUnreadable)) {
    log().Error("failed to read pushed artifact", {{"error", err}});
    return net::Error(w, "pushed package is temporarily unavailable", 503);
  }
  if (writeUpstreamHeld(w, err)) return;
  log().Error("failed to get artifact", {{"error", err}});
  net::Error(w, message, 502);
}

void Proxy::ProxyUpstream(net::ResponseWriter& w, net::Request& r, std::string_view upstreamURL,
                          const std::vector<std::string>& headerNames) {
  log().Debug("proxying to upstream", {{"url", upstreamURL}});
  // Forwarded names take the client's first non-empty value.
  auto forward = [&](net::Header& h) {
    for (const std::string& name : headerNames) {
      std::string_view v = r.Header.Get(name);
      if (!v.empty()) h.Set(net::CanonicalHeaderKey(name), v);
    }
  };
  relayUpstream(w, r, upstreamURL, forward, "upstream request failed", true);
}

void Proxy::ProxyFile(net::ResponseWriter& w, net::Request& r, std::string_view upstreamURL) {
  relayUpstream(w, r, upstreamURL, nullptr, "failed to fetch from upstream", false);
}

}  // namespace tarnwick::handler
