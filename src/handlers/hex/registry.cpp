/*
 * Reads and rebuilds Hex package documents by walking the protocol-buffer wire format by hand:
 * readVarint and nextField take one field at a time off the front of a string_view, which each
 * public function advances in a loop. Only varint and length-delimited wire types are decoded; any
 * other stops the walk. filterPackageReleases copies each kept field's whole encoding from key to
 * end, and packageReleaseVersions reuses it with an empty set just to list versions. signedPayload
 * and unsignedEnvelope sit on either side of that filter, and releaseOuterChecksum reads one
 * release's declared checksum.
 */
#include "handlers/hex/registry.h"

#include "base/encoding.h"
#include "core/metadata/metadata.h"

namespace tarnwick::hex {
namespace {

// Wire type 0 is a varint and 2 is length-delimited in the protocol-buffer format; nextField
// decodes only these.
constexpr unsigned kWireVarint = 0;
constexpr unsigned kWireBytes = 2;

// Reads one unsigned varint at the front of in; none when it is cut short
// or does not fit 64 bits.
std::optional<uint64_t> readVarint(std::string_view& in) {
  // Each byte adds 7 bits, lowest group first, and a clear top bit ends the number: bytes 0xAC
  // 0x02 give 0x2C | (0x02 << 7) = 300. in is advanced only on success.
  uint64_t v = 0;
  for (unsigned i = 0; i < 10 && i < in.size(); ++i) {
    const auto b = static_cast<uint8_t>(in[i]);
    // The tenth byte may carry only the top bit of a 64-bit value.
    if (i == 9 && b > 1) return std::nullopt;
    v |= uint64_t(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      in.remove_prefix(i + 1);
      return v;
    }
  }
  // Reached only when in ends before a byte with a clear top bit; in is left unchanged.
  return std::nullopt;
}

// The inverse of readVarint: 7 bits per byte with the top bit set on all but the last, so 300
// becomes 0xAC 0x02 and a 64-bit value takes at most ten bytes.
void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// One field of a message: its number, wire type, and the value (the bytes
// after the length for wire type 2).
struct field {
  uint64_t number = 0;
  unsigned wire = 0;
  std::string_view value;
};

// Names the step that failed, so callers can choose their own wording for a bad length.
enum class walkError { none, tag, varint, bytes, wire };

// Takes the next field off the front of in.
walkError nextField(std::string_view& in, field& f) {
  auto key = readVarint(in);
  // A key is the field number shifted left three bits over the wire type; field number 0 is
  // invalid in the format, so it fails as a bad tag.
  if (!key || (*key >> 3) == 0) return walkError::tag;
  f.number = *key >> 3;
  f.wire = static_cast<unsigned>(*key & 7);
  if (f.wire == kWireVarint) {
    // For a varint, value spans the raw encoded bytes rather than a decoded number, so the field
    // can be copied as written.
    const char* start = in.data();
    if (!readVarint(in)) return walkError::varint;
    f.value = std::string_view(start, static_cast<size_t>(in.data() - start));
    return walkError::none;
  }
  if (f.wire == kWireBytes) {
    auto len = readVarint(in);
    // Compared before any arithmetic, so a length near 2^64 cannot wrap.
    if (!len || *len > in.size()) return walkError::bytes;
    f.value = in.substr(0, static_cast<size_t>(*len));
    in.remove_prefix(static_cast<size_t>(*len));
    return walkError::none;
  }
  return walkError::wire;
}

// Only the bytes case takes the caller's text; a wire failure reads the offending wire type from
// f.
base::Error walkFailure(walkError e, const field& f, std::string_view bytesText) {
  switch (e) {
    case walkError::tag:
      return base::Error::New("invalid protobuf tag");
    case walkError::varint:
      return base::Error::New("invalid protobuf varint");
    case walkError::bytes:
      return base::Error::New(std::string(bytesText));
    default:
      return base::Errorf("unexpected wire type {}", f.wire);
  }
}

}  // namespace

// The result is a view into msg, so msg's bytes must outlive it; a field with this number but
// varint wire type is skipped, not returned.
base::Result<std::string_view> extractProtobufBytes(std::string_view msg, uint64_t number) {
  field f;
  while (!msg.empty()) {
    if (walkError e = nextField(msg, f); e != walkError::none) {
      return base::Fail(walkFailure(e, f, "invalid protobuf bytes"));
    }
    if (f.wire == kWireBytes && f.number == number) return f.value;
  }
  return base::Fail(base::Errorf("field {} not found", number));
}

std::string extractReleaseVersion(std::string_view release) {
  field f;
  while (!release.empty()) {
    // The first malformed field ends the walk with an empty version, even if field 1 would have
    // come later.
    if (nextField(release, f) != walkError::none) return {};
    if (f.wire == kWireBytes && f.number == 1) return std::string(f.value);
  }
  return {};
}

base::Result<std::string> filterPackageReleases(std::string_view payload, const std::set<std::string>& withheld,
                                                const std::function<void(std::string_view version)>& onRelease) {
  std::string out;
  out.reserve(payload.size());
  field f;
  while (!payload.empty()) {
    // start is taken before nextField advances payload, so whole covers the field's key, length
    // prefix and value.
    const char* start = payload.data();
    if (walkError e = nextField(payload, f); e != walkError::none) {
      return base::Fail(walkFailure(e, f, "invalid protobuf bytes field"));
    }
    const std::string_view whole(start, static_cast<size_t>(payload.data() - start));
    // Only length-delimited field 1 is a release; every other field, including a varint numbered
    // 1, is copied.
    if (f.number == 1 && f.wire == kWireBytes) {
      std::string version = extractReleaseVersion(f.value);
      if (onRelease) onRelease(version);
      // A release whose version cannot be read gives an empty string, which is reported to
      // onRelease and dropped only if the set holds an empty version.
      if (!withheld.empty() && withheld.contains(version)) continue;
    }
    out.append(whole);
  }
  return out;
}

base::Result<std::vector<std::string>> packageReleaseVersions(std::string_view payload) {
  std::vector<std::string> versions;
  // An empty set withholds nothing, so the walk only collects versions and its copy is discarded.
  auto walked = filterPackageReleases(payload, {}, [&](std::string_view v) { versions.emplace_back(v); });
  if (!walked) return base::Fail(walked.error());
  return versions;
}

base::Result<std::string> signedPayload(std::string_view body, int64_t limit) {
  auto plain = handler::gunzipBytes(body, limit);
  if (!plain) return base::Fail(plain.error());
  auto payload = extractProtobufBytes(*plain, 1);
  if (!payload) return base::Fail(payload.error(), "extracting payload");
  // Copied out because the view points into the decompressed local buffer.
  return std::string(*payload);
}

std::string unsignedEnvelope(std::string_view payload) {
  std::string env;
  // Room for one key byte plus a length varint of at most ten bytes.
  env.reserve(payload.size() + 11);
  env.push_back('\x0a');  // field 1, length-delimited
  appendVarint(env, payload.size());
  env.append(payload);
  return env;
}

// The same steps handlePackages takes inline when something is withheld, in one call.
base::Result<std::string> filterSignedPackage(std::string_view body, const std::set<std::string>& withheld,
                                              int64_t limit) {
  auto payload = signedPayload(body, limit);
  if (!payload) return base::Fail(payload.error());
  auto filtered = filterPackageReleases(*payload, withheld, nullptr);
  if (!filtered) return base::Fail(filtered.error(), "filtering releases");
  return handler::gzipBytes(unsignedEnvelope(*filtered));
}

std::optional<std::string> releaseOuterChecksum(std::string_view payload, std::string_view version) {
  field f;
  while (!payload.empty()) {
    if (nextField(payload, f) != walkError::none) return std::nullopt;
    // Releases of other versions are skipped; the first release with this version is the one read,
    // and a later duplicate is never reached.
    if (f.number != 1 || f.wire != kWireBytes || extractReleaseVersion(f.value) != version) continue;
    std::string_view release = f.value;
    field g;
    while (!release.empty()) {
      if (nextField(release, g) != walkError::none) return std::nullopt;
      if (g.number == 5 && g.wire == kWireBytes) {
        // A field 5 of any length other than 32 bytes counts as no checksum rather than an error.
        if (g.value.size() != 32) return std::nullopt;
        return base::HexEncode(g.value);
      }
    }
    // The matching release has no field 5.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tarnwick::hex
