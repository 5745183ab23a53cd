#pragma once
// Reading a packument (the registry's document of one package with every
// version) as a stream of tokens: the header members are decoded, every
// other value is skipped token by token, and each member of "versions" is
// handed to a callback that decodes, stores or skips it. No whole document
// is ever built, so a 20 MB packument costs its header and the versions a
// caller keeps.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/result.h"
#include "core/jsonstream/decoder.h"

namespace tarnwick::npm {

using StringMap = std::map<std::string, std::string, std::less<>>;

struct maintainerInfo {
  std::string Name;
  std::string Email;
};

struct packumentHeader {
  std::string ID;
  std::string Name;
  std::string Description;
  boost::json::value Homepage;
  boost::json::value Repository;
  StringMap Time;  // version -> publication time
  std::vector<maintainerInfo> Maintainers;
  StringMap DistTags;  // tag -> version
};

struct AttestationRef {
  std::string URL;
  std::string PredicateType;  // of "provenance"
};

struct Signature {
  std::string Sig;
  std::string KeyID;
};

struct ContentPolicy {
  std::string Class;
};

struct distInfo {
  std::string Shasum;  // hexadecimal SHA-1
  std::string Tarball;
  std::string Integrity;  // subresource integrity
  std::optional<AttestationRef> Attestations;
  std::vector<Signature> Signatures;
};

struct versionInfo {
  std::string Name;
  std::string Version;
  std::string Description;
  boost::json::value Keywords, License, Homepage, Repository, Engines, Funding;
  StringMap Dependencies, DevDependencies, OptionalDependencies;
  // "true" for a bare true, the message for a text, empty when not deprecated.
  std::string Deprecated;
  distInfo Dist;
  std::vector<maintainerInfo> Maintainers;
  std::optional<boost::json::object> NpmUser;
  std::optional<npm::ContentPolicy> ContentPolicy;
};

// Called for each member of "versions" with the header as read so far (so
// "dist-tags" is there only when it came first); it must consume exactly the
// member's value from the decoder.
using VersionFunc = std::function<base::Status(const packumentHeader&, const std::string& number, jsonstream::Decoder&)>;

// Walks one packument object.
base::Status WalkPackument(jsonstream::Decoder& dec, packumentHeader& h, const VersionFunc& fn);

// Decodes the next value of the decoder, or a stored raw version object.
base::Status DecodeVersion(jsonstream::Decoder& dec, versionInfo& out);
base::Status DecodeVersion(std::string_view raw, versionInfo& out);

// The record's JSON form, under the document's own keys.
boost::json::value ToJSON(const distInfo& d);
boost::json::value ToJSON(const AttestationRef& a);
boost::json::value ToJSON(const std::vector<Signature>& s);
boost::json::value ToJSON(const npm::ContentPolicy& c);

}  // namespace tarnwick::npm
