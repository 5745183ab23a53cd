/*
 * Checks a content digest of the form "algorithm:encoded" against three SHA algorithms, each with
 * a fixed hex length. The two helpers only decide which sentinel an unrecognised algorithm gets.
 */
#include "identity/artifacts/digest.h"

#include <algorithm>

namespace tarnwick::artifacts {

namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// algorithm-component (separator algorithm-component)*, components of
// [a-z0-9]+ and separators of [+._-].
bool wellFormedAlgorithm(std::string_view a) {
  if (a.empty() || !isLowerAlnum(a.front()) || !isLowerAlnum(a.back())) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (isLowerAlnum(a[i])) continue;
    bool sep = a[i] == '+' || a[i] == '.' || a[i] == '_' || a[i] == '-';
    // The last character was checked to be alphanumeric, so a separator is never last and a[i + 1]
    // stays in range. "sha-256" passes; "sha--256" fails.
    if (!sep || !isLowerAlnum(a[i + 1])) return false;
  }
  return true;
}

bool wellFormedEncoded(std::string_view e) {
  return !e.empty() && std::all_of(e.begin(), e.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '=' || c == '_' ||
           c == '-';
  });
}

}  // namespace

base::Status ValidateDigest(std::string_view digest) {
  size_t colon = digest.find(':');
  // The text splits at its first ":"; an empty algorithm or an empty encoding is a format error.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == digest.size()) {
    return base::Fail(ErrDigestInvalidFormat);
  }
  std::string_view algorithm = digest.substr(0, colon), encoded = digest.substr(colon + 1);
  size_t want = 0;
  if (algorithm == "sha256") {
    want = 64;
  } else if (algorithm == "sha384") {
    want = 96;
  } else if (algorithm == "sha512") {
    want = 128;
  } else {
    // Report an unknown but well-formed algorithm differently from text that
    // is no digest at all.
    bool shaped = wellFormedAlgorithm(algorithm) && wellFormedEncoded(encoded);
    // "md5:abc" is well-formed but unsupported, while "MD5:abc" counts as no digest at all.
    return base::Fail(shaped ? ErrDigestUnsupported : ErrDigestInvalidFormat);
  }
  // Length is checked before characters, so "sha256:XYZ" reports a length error. Upper-case hex of
  // the right length fails as a format error.
  if (encoded.size() != want) return base::Fail(ErrDigestInvalidLength);
  bool hex = std::all_of(encoded.begin(), encoded.end(),
                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (!hex) return base::Fail(ErrDigestInvalidFormat);
  return base::Ok();
}

}  // namespace tarnwick::artifacts
