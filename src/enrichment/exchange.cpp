/*
 * Sends one request that asks for gzip, then reads the answer under two bounds. The body of a
 * non-200 answer is cut to its first maxErrorBody bytes and, when gzip-encoded, decompressed only
 * up to that many plain bytes. The body of a 200 answer is read whole up to maxResponseBody and
 * then gunzipped under the same limit. Only a transport failure fails the call; a 200 whose body
 * cannot be read gets Answer::BodyErr instead, so callers check StatusCode first and BodyErr
 * second.
 */
#include "enrichment/exchange.h"

#include <algorithm>
#include <span>

#include "base/io.h"
#include "base/text.h"
#include "core/metadata/metadata.h"

namespace tarnwick::enrichment::detail {

namespace {

// Up to limit bytes of r; a read error ends it with what came so far.
std::string readPrefix(base::Reader& r, int64_t limit) {
  // Reads in 16 KiB slices, each asking only for what still fits under limit, so out never grows
  // past limit. Bytes returned together with an error are kept before the loop stops.
  std::string out;
  char buf[16 * 1024];
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t want = std::min<int64_t>(sizeof buf, limit - static_cast<int64_t>(out.size()));
    base::IOResult res = r.Read(std::span<char>(buf, want));
    out.append(buf, res.n);
    if (res.err) break;
  }
  return out;
}

bool gzipEncoded(const net::Header& h) {
  // Surrounding spaces and letter case are ignored, but only the single token "gzip" matches; a
  // list such as "gzip, br" leaves the body undecoded.
  return base::EqualFoldASCII(base::TrimSpace(h.Get("Content-Encoding")), "gzip");
}

}  // namespace

base::Result<Answer> Exchange(const net::Client& c, net::ClientRequest& req) {
  req.Header.Set("Accept-Encoding", "gzip");
  auto resp = c.Do(req);
  if (!resp) return base::Fail(resp.error());
  Answer a;
  a.StatusCode = resp->StatusCode;
  a.Header = resp->Header;
  if (resp->StatusCode != 200) {
    // The raw bytes are read, so a gzip-encoded error answer yields up to 64 KiB of compressed
    // data, not of text.
    std::string raw = readPrefix(*resp->Body, maxErrorBody);
    (void)resp->Body->Close();
    if (gzipEncoded(resp->Header)) {
      // A cut gzip stream still says something in its first part.
      std::string plain;
      (void)handler::gunzipEach(raw, [&](std::string_view chunk) -> base::Status {
        // Takes only what still fits. With 60,000 bytes kept and a 16,384-byte chunk, 65,536 −
        // 60,000 = 5,536 bytes are appended. The min keeps the subtraction from wrapping below
        // zero.
        plain.append(chunk.substr(0, static_cast<size_t>(maxErrorBody) - std::min<size_t>(plain.size(), maxErrorBody)));
        // The failure only stops gunzipEach once the cap is reached. Its result is discarded, as
        // is a decode error from the cut stream, so plain keeps whatever decoded first.
        if (static_cast<int64_t>(plain.size()) >= maxErrorBody) return base::Fail("enough");
        return base::Ok();
      });
      raw = std::move(plain);
    }
    a.Body = std::move(raw);
    return a;
  }
  auto all = base::ReadAll(*resp->Body, maxResponseBody);
  (void)resp->Body->Close();
  if (!all) {
    // A body over the limit gets an error that names the limit; any other read error is passed on
    // unchanged.
    a.BodyErr = base::Is(all.error(), base::ErrTooLarge)
                    ? base::Errorf("response body exceeds {} bytes", maxResponseBody)
                    : all.error();
    return a;
  }
  if (gzipEncoded(resp->Header)) {
    // The limit also bounds the decompressed size, so a small body that inflates past 64 MiB is
    // refused rather than expanded.
    auto plain = handler::gunzipBytes(*all, maxResponseBody);
    if (!plain) {
      a.BodyErr = base::Is(plain.error(), handler::errMetadataTooLarge)
                      ? base::Errorf("response body exceeds {} bytes", maxResponseBody)
                      : plain.error();
      return a;
    }
    a.Body = std::move(*plain);
  } else {
    a.Body = std::move(*all);
  }
  return a;
}

}  // namespace tarnwick::enrichment::detail
