// Scanners read the bytes they judge back from the proxy, through URLs the
// proxy signs for one staged blob and one short lifetime. The blob is not
// recorded yet, so nothing else would serve it; the signature is what lets
// a scanner reach it, and only it.
#include "core/scanner/scanfetch.h"

#include <fmt/format.h>

#include <charconv>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/url.h"
#include "core/proxy.h"
#include "core/requests/request_paths.h"
#include "core/scanner/group.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

int64_t unixSeconds(base::Time t) {
  int64_t ns = t.UnixNano();
  int64_t s = ns / 1'000'000'000;
  return (ns % 1'000'000'000 < 0) ? s - 1 : s;
}

// A base-10 signed 64-bit integer, the whole text and nothing else.
std::optional<int64_t> parseExpiry(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string hmacHex(std::string_view key, std::string_view path, int64_t exp) {
  return base::HexEncode(base::HMACSHA256(key, fmt::format("{}|{}", path, exp)));
}

std::string Proxy::scanFetchURL(std::string_view path, base::Duration lifetime) const {
  base::Time t = now ? now() : base::Now();
  int64_t exp = unixSeconds(t + lifetime);
  return fmt::format("{}/_internal/scan-fetch?path={}&exp={}&sig={}", ScanFetchBaseURL, base::QueryEscape(path), exp,
                     hmacHex(ScanSigningKey, path, exp));
}

void Proxy::ServeScanFetch(net::ResponseWriter& w, net::Request& r) {
  if (!Scanners || !Scanners->Enabled() || ScanSigningKey.empty()) {
    net::Error(w, "not found", 404);
    return;
  }
  base::Values q = base::ParseQuery(r.RawQuery).values;
  const std::string path = q.Get("path");
  const auto exp = parseExpiry(q.Get("exp"));
  base::Time t = now ? now() : base::Now();
  // An expiry equal to the current second is still good: the URL lives
  // until that second has passed.
  if (!exp || containsPathTraversal(path) || *exp < unixSeconds(t)) {
    net::Error(w, "invalid or expired token", 403);
    return;
  }
  if (!base::ConstantTimeEqual(hmacHex(ScanSigningKey, path, *exp), q.Get("sig"))) {
    net::Error(w, "invalid signature", 403);
    return;
  }
  auto blob = Storage->Open(r.Context(), path);
  if (!blob) {
    net::Error(w, "not found", 404);
    return;
  }
  w.Header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  auto copied = base::Copy(w, **blob);
  (void)(*blob)->Close();
  // The status is already sent, so a copy that breaks off cannot be
  // answered with an error; ending the body cleanly would hand the scanner
  // a cut-short artifact to judge as if it were whole. Resetting the
  // connection tells it the fetch failed.
  if (!copied) w.Abort();
}

}  // namespace tarnwick::handler
