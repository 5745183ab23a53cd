#pragma once
// The receiving side of AWS Signature Version 4, for loopback stand-ins of
// AWS services: they check a request's signature the way the service does.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "net/request.h"
#include "store/storage/s3_signer.h"

namespace testsupport {

inline std::map<std::string, std::string> splitAuthorization(std::string_view auth) {
  // "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=..."
  std::map<std::string, std::string> out;
  if (!tarnwick::base::CutPrefix(auth, "AWS4-HMAC-SHA256 ")) return out;
  while (!auth.empty()) {
    size_t comma = auth.find(',');
    std::string_view part = tarnwick::base::TrimSpace(auth.substr(0, comma));
    size_t eq = part.find('=');
    if (eq != std::string_view::npos) out[std::string(part.substr(0, eq))] = std::string(part.substr(eq + 1));
    if (comma == std::string_view::npos) break;
    auth.remove_prefix(comma + 1);
  }
  return out;
}

// What the service does with a signed request: rebuild the canonical
// request from what arrived, derive the signing key from the secret it
// holds for the key id, and compare. "" when the signature holds, else why
// not.
inline std::string verifySignature(const tarnwick::net::Request& r, const std::string& body, const tarnwick::storage::s3::Credentials& known,
                            std::string_view wantService) {
  auto a = splitAuthorization(r.Header.Get("Authorization"));
  if (a.size() != 3) return "malformed Authorization";
  std::vector<std::string> scope;
  for (std::string_view rest = a["Credential"];;) {
    size_t slash = rest.find('/');
    scope.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (scope.size() != 5 || scope[4] != "aws4_request") return "malformed credential scope";
  if (scope[0] != known.AccessKeyID) return "unknown key id";
  if (scope[3] != wantService) return "wrong service " + scope[3];
  std::string amzDate(r.Header.Get("X-Amz-Date"));
  if (amzDate.substr(0, 8) != scope[1]) return "date does not match the scope";
  std::string headers, signedList = a["SignedHeaders"];
  bool hasHost = false;
  for (std::string_view rest = signedList;;) {
    size_t semi = rest.find(';');
    std::string name(rest.substr(0, semi));
    std::string value = name == "host" ? r.Host : std::string(r.Header.Get(name));
    hasHost = hasHost || name == "host";
    headers += name + ":" + std::string(tarnwick::base::TrimSpace(value)) + "\n";
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (!hasHost) return "host not signed";
  std::string canonical = r.Method + "\n" + (r.RawPath.empty() ? r.Path : r.RawPath) + "\n" + r.RawQuery + "\n" +
                          headers + "\n" + signedList + "\n" + tarnwick::base::SHA256Hex(body);
  std::string stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope[1] + "/" + scope[2] + "/" + scope[3] +
                             "/aws4_request\n" + tarnwick::base::SHA256Hex(canonical);
  std::string k = tarnwick::base::HMACSHA256("AWS4" + known.SecretAccessKey, scope[1]);
  for (const std::string& part : {scope[2], scope[3], std::string("aws4_request")}) k = tarnwick::base::HMACSHA256(k, part);
  if (tarnwick::base::HexEncode(tarnwick::base::HMACSHA256(k, stringToSign)) != a["Signature"]) return "signature does not match";
  return "";
}

}  // namespace testsupport
