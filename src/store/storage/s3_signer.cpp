/*
 * Signs requests with AWS Signature Version 4, either as headers (SignHeaders) or as a presigned
 * query string (PresignQuery). Both take the same path: stampOf formats the time, canonicalRequest
 * lower-cases, trims and sorts the headers and joins them with the method, path, sorted query and
 * payload hash, and signature hashes that text into a string to sign, then HMACs it with a key
 * derived from the secret, date, region and service. The date named in the credential must equal
 * the one signature uses, so each entry point computes one Stamp and passes it to both.
 */
#include "store/storage/s3_signer.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "store/storage/object_http.h"

namespace tarnwick::storage::s3 {

namespace {

// Both stamps come from one instant: date is the day of the credential scope, datetime the value
// sent as X-Amz-Date.
struct Stamp {
  std::string date;      // 20130524
  std::string datetime;  // 20130524T000000Z
};

Stamp stampOf(base::Time t) {
  auto c = base::ToCivil(t);
  Stamp s;
  // Zero-padded, so 5 March 2021 at 09:07:03 gives date 20210305 and datetime 20210305T090703Z.
  s.date = fmt::format("{:04}{:02}{:02}", c.year, c.month, c.day);
  s.datetime = fmt::format("{}T{:02}{:02}{:02}Z", s.date, c.hour, c.minute, c.second);
  return s;
}

std::string canonicalQuery(std::vector<std::pair<std::string, std::string>> q) {
  std::vector<std::pair<std::string, std::string>> enc;
  // Names and values are encoded before sorting, so the order is that of the encoded text; pairs
  // sort by name, then by value for a repeated name. An empty list gives an empty string.
  for (auto& [k, v] : q) enc.emplace_back(uriEncode(k, false), uriEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

struct Canonical {
  std::string request;
  std::string signed_headers;
};

Canonical canonicalRequest(const SigningRequest& req, const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> h;
  // Names are lower-cased and values trimmed before sorting, so the order and the signed text do
  // not depend on how the caller capitalised or padded them.
  for (const auto& [k, v] : headers) h.emplace_back(base::ToLowerASCII(k), std::string(base::TrimSpace(v)));
  std::sort(h.begin(), h.end());
  Canonical c;
  std::string hdrs;
  for (const auto& [k, v] : h) {
    // Each header line ends in a newline and the format below adds another, so a blank line
    // separates the headers from the signed-header list.
    hdrs += k + ":" + v + "\n";
    if (!c.signed_headers.empty()) c.signed_headers += ';';
    c.signed_headers += k;
  }
  // An empty path is signed as /.
  c.request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.Method, req.Path.empty() ? "/" : req.Path,
                          canonicalQuery(query), hdrs, c.signed_headers, req.PayloadSHA256);
  return c;
}

std::string signature(const Credentials& creds, std::string_view region, std::string_view service, const Stamp& st,
                      std::string_view creq) {
  // Date 20210305, region us-east-1 and service s3 give the scope
  // 20210305/us-east-1/s3/aws4_request, the same text the credential in SignHeaders and
  // PresignQuery names.
  std::string scope = fmt::format("{}/{}/{}/aws4_request", st.date, region, service);
  std::string to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", st.datetime, scope, base::SHA256Hex(creq));
  // The key is derived step by step, each HMAC keyed by the previous result: the prefixed secret
  // over the date, then the region, the service and aws4_request; the last key signs the string,
  // and only that digest is hex-encoded.
  std::string k = base::HMACSHA256("AWS4" + creds.SecretAccessKey, st.date);
  k = base::HMACSHA256(k, region);
  k = base::HMACSHA256(k, service);
  k = base::HMACSHA256(k, "aws4_request");
  return base::HexEncode(base::HMACSHA256(k, to_sign));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SignHeaders(const SigningRequest& req, const Credentials& creds,
                                                             std::string_view region, base::Time now) {
  Stamp st = stampOf(now);
  std::vector<std::pair<std::string, std::string>> add = {{"X-Amz-Date", st.datetime}};
  // These headers are signed as well as returned, so they join the header list before
  // canonicalisation; Authorization, added after signing, is returned but not signed.
  if (req.Service == "s3") add.emplace_back("X-Amz-Content-Sha256", req.PayloadSHA256);
  if (!creds.SessionToken.empty()) add.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  auto headers = req.Headers;
  // host is signed but not returned: the caller must send Host with exactly req.Host or the
  // signature will not match.
  headers.emplace_back("host", req.Host);
  for (const auto& a : add) headers.push_back(a);
  Canonical c = canonicalRequest(req, headers, req.Query);
  add.emplace_back("Authorization",
                   fmt::format("AWS4-HMAC-SHA256 Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}",
                               creds.AccessKeyID, st.date, region, req.Service, c.signed_headers,
                               signature(creds, region, req.Service, st, c.request)));
  return add;
}

std::string PresignQuery(const SigningRequest& req, const Credentials& creds, std::string_view region,
                         base::Time now, base::Duration expires) {
  Stamp st = stampOf(now);
  auto query = req.Query;
  query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  query.emplace_back("X-Amz-Credential",
                     fmt::format("{}/{}/{}/{}/aws4_request", creds.AccessKeyID, st.date, region, req.Service));
  query.emplace_back("X-Amz-Date", st.datetime);
  // Whole seconds: the duration is truncated, so 90.5 seconds becomes 90.
  query.emplace_back("X-Amz-Expires",
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expires).count()));
  if (!creds.SessionToken.empty()) query.emplace_back("X-Amz-Security-Token", creds.SessionToken);
  auto headers = req.Headers;
  headers.emplace_back("host", req.Host);
  // This first pass, with an empty X-Amz-SignedHeaders placeholder, only yields c.signed_headers,
  // which depends on the headers alone; its request text is discarded and rebuilt below.
  Canonical c = canonicalRequest(req, headers, [&] {
    auto q = query;
    q.emplace_back("X-Amz-SignedHeaders", "");
    return q;
  }());
  // The signed headers are only known once the canonical headers are built.
  query.emplace_back("X-Amz-SignedHeaders", c.signed_headers);
  c = canonicalRequest(req, headers, query);
  // The signature is appended after the sorted query instead of sorted into it, since it is
  // computed over that query.
  return canonicalQuery(query) + "&X-Amz-Signature=" + signature(creds, region, req.Service, st, c.request);
}

}  // namespace tarnwick::storage::s3
