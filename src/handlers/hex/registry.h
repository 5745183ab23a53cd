#pragma once
// The Hex repository's package documents: a gzip stream holding a signed
// envelope (field 1 the payload, field 2 the repository's signature of it)
// whose payload lists one release message per version (field 1) beside the
// package's name and repository. Documents are read and rebuilt by walking
// the protocol-buffer wire format directly: kept fields are copied byte for
// byte, so nothing the proxy does not understand is lost or reordered.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::hex {

// The bytes of the first length-delimited field number of a message.
// Varint fields are skipped; any other wire type, a malformed key, varint
// or length, or no such field is an error.
base::Result<std::string_view> extractProtobufBytes(std::string_view msg, uint64_t field);

// The version text of one release message: its first length-delimited
// field 1; empty when there is none or the message is malformed.
std::string extractReleaseVersion(std::string_view release);

// Copies a package payload without the releases whose version is in
// withheld, every other field byte for byte and in order; onRelease, when
// given, sees the version of every release field in document order.
base::Result<std::string> filterPackageReleases(std::string_view payload, const std::set<std::string>& withheld,
                                                const std::function<void(std::string_view version)>& onRelease);

// The versions of a payload's releases in document order.
base::Result<std::vector<std::string>> packageReleaseVersions(std::string_view payload);

// The payload of a gzip-compressed signed document, decompressed under
// limit bytes.
base::Result<std::string> signedPayload(std::string_view body, int64_t limit);

// The envelope of an unsigned document holding payload (field 1 alone),
// not yet compressed.
std::string unsignedEnvelope(std::string_view payload);

// A new gzip document of the payload without the withheld releases. It
// carries no signature: none can cover the changed payload.
base::Result<std::string> filterSignedPackage(std::string_view body, const std::set<std::string>& withheld,
                                              int64_t limit);

// The SHA-256 a release declares for its tarball (field 5, 32 bytes), as
// lower-case hex; none when the version is not listed or declares none.
std::optional<std::string> releaseOuterChecksum(std::string_view payload, std::string_view version);

}  // namespace tarnwick::hex
