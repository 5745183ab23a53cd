/*
 * Produces Azure Storage Shared Key Authorization header values and read-only blob service SAS
 * queries. Both build a newline-separated string to sign and sign it with HMAC-SHA256 under the
 * base64-decoded account key, returning the signature in base64. A key that does not decode as
 * base64 fails either call.
 */
#include "store/storage/azure_signer.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "store/storage/object_http.h"

namespace tarnwick::storage::azure {

namespace {

// Header names match without regard to ASCII case and the first match wins; an absent header gives
// "", which leaves its line in the string to sign empty.
std::string headerValue(const SigningRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.Headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

base::Result<std::string> hmacWithKey(std::string_view key, std::string_view data) {
  // The key is decoded on every call; a decode error is wrapped before it reaches
  // SharedKeyAuthorization or BlobSAS.
  auto raw = base::Base64Std.Decode(key);
  if (!raw) return base::Fail(raw.error(), "decoding the storage account key");
  return base::Base64Std.Encode(base::HMACSHA256(*raw, data));
}

}  // namespace

base::Result<std::string> SharedKeyAuthorization(std::string_view account, std::string_view key,
                                                 const SigningRequest& req) {
  // The fields follow the fixed Shared Key order, and any change in order or line count yields a
  // signature the service rejects.
  std::string s = req.Method + "\n";
  for (const char* h : {"Content-Encoding", "Content-Language"}) s += headerValue(req, h) + "\n";
  // A zero length is written as an empty line, not "0", e.g. 0 gives "" and 1024 gives "1024".
  s += (req.ContentLength > 0 ? std::to_string(req.ContentLength) : "") + "\n";
  for (const char* h : {"Content-MD5", "Content-Type", "Date", "If-Modified-Since", "If-Match", "If-None-Match",
                        "If-Unmodified-Since", "Range"}) {
    s += headerValue(req, h) + "\n";
  }
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [k, v] : req.Headers) {
    std::string lk = base::ToLowerASCII(k);
    // x-ms- header names are lowercased and their values trimmed before sorting, so "X-Ms-Date"
    // and "x-ms-date" sign alike.
    if (lk.starts_with("x-ms-")) ms.emplace_back(lk, std::string(base::TrimSpace(v)));
  }
  std::sort(ms.begin(), ms.end());
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";
  // The canonical resource is "/" plus account plus the escaped path, e.g. account "acct" and path
  // "/c/b" give "/acct/c/b".
  s += fmt::format("/{}{}", account, req.EscapedPath);
  std::map<std::string, std::vector<std::string>> q;
  // Query names are lowercased and grouped, the map keeps names sorted, and each name's values are
  // sorted and comma-joined, e.g. include=b, Include=a, comp=list give "\ncomp:list\ninclude:a,b".
  for (const auto& [k, v] : req.Query) q[base::ToLowerASCII(k)].push_back(v);
  for (auto& [k, vs] : q) {
    std::sort(vs.begin(), vs.end());
    s += "\n" + k + ":";
    for (size_t i = 0; i < vs.size(); i++) s += (i ? "," : "") + vs[i];
  }
  auto sig = hmacWithKey(key, s);
  if (!sig) return base::Fail(sig.error());
  return fmt::format("SharedKey {}:{}", account, *sig);
}

base::Result<std::string> BlobSAS(std::string_view account, std::string_view key, std::string_view container,
                                  std::string_view blob, std::string_view permissions, base::Time expiry) {
  // The expiry is cut to whole seconds, so the same second-precision text goes both into the
  // signed string and into se, and the two must match.
  std::string se = base::FormatRFC3339(base::Time(std::chrono::seconds(expiry.UnixNano() / 1000000000)));
  std::string resource = fmt::format("/blob/{}/{}/{}", account, container, blob);
  // permissions, start, expiry, resource, identifier, IP, protocol, version,
  // resource type, snapshot time, encryption scope, then the five response
  // header overrides.
  std::string to_sign = fmt::format("{}\n\n{}\n{}\n\n\n\n{}\nb\n\n\n\n\n\n\n", permissions, se, resource, kVersion);
  // Each empty field is an empty line, so the number of newlines must stay as written for the
  // signature to verify.
  auto sig = hmacWithKey(key, to_sign);
  if (!sig) return base::Fail(sig.error());
  // The values are URI-encoded so that characters of the base64 signature such as "+", "/" and "="
  // survive in the query.
  return fmt::format("se={}&sig={}&sp={}&sr=b&sv={}", uriEncode(se, false), uriEncode(*sig, false),
                     uriEncode(permissions, false), kVersion);
}

}  // namespace tarnwick::storage::azure
