#include "identity/artifacts/artifact.h"

#include "base/text.h"
#include "base/url.h"
#include "identity/artifacts/digest.h"
#include "identity/purl/purl.h"
#include "identity/purl/textutil.h"

namespace tarnwick::artifacts {

namespace {

using base::Quote;

// The parser has decoded the subpath once already, so a "%" still in it was
// escaped twice in the input. Decoding once more and checking the segments
// again keeps "a/%252E%252E" from smuggling a ".." segment into a path.
base::Result<std::string> canonicalSubpath(std::string_view subpath) {
  std::string joined;
  bool escaped = subpath.find('%') != std::string_view::npos;
  for (std::string_view rest = subpath;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    auto dec = base::PathUnescape(seg);
    if (!dec) return base::Fail(dec.error(), "PURL subpath");
    if (dec->empty()) return base::Failf("PURL subpath: segment {} is empty", Quote(seg));
    if (*dec == "." || *dec == "..") return base::Failf("PURL subpath: segment {} is not allowed", Quote(*dec));
    if (dec->find('/') != std::string::npos) return base::Failf("PURL subpath: segment {} contains a slash", Quote(*dec));
    if (escaped) {
      if (!joined.empty()) joined += '/';
      joined += *dec;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return escaped ? joined : std::string(subpath);
}

// Steps shared by New and Validate; returns the canonical package URL text.
base::Result<std::string> check(std::string_view text, std::string_view digest, int64_t size) {
  auto p = purl::Parse(text);
  if (!p) return base::Fail(p.error(), "PURL");
  if (!p->Subpath.empty()) {
    auto sub = canonicalSubpath(p->Subpath);
    if (!sub) return base::Fail(sub.error());
    p->Subpath = std::move(*sub);
  }
  std::string canonical = p->ToString();
  if (auto st = ValidateDigest(digest); !st) return base::Fail(st.error(), "digest");
  if (size < 0) return base::Fail("size: must be zero or greater");
  return canonical;
}

}  // namespace

base::Result<Artifact> New(std::string_view purl, std::string_view digest, int64_t size, std::string_view filename,
                           std::string_view mediaType) {
  auto canonical = check(purl, digest, size);
  if (!canonical) return base::Fail(canonical.error());
  return Artifact{std::move(*canonical), std::string(digest), size, std::string(filename), std::string(mediaType)};
}

base::Status Artifact::Validate() const {
  auto canonical = check(PURL, Digest, Size);
  if (!canonical) return base::Fail(canonical.error());
  if (*canonical != PURL) return base::Failf("PURL: is not canonical, want {}", Quote(*canonical));
  return base::Ok();
}

}  // namespace tarnwick::artifacts
