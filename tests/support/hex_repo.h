#pragma once
// A loopback Hex repository that answers as the public one does: package
// documents as gzip files of a signed envelope (signed with a throw-away RSA
// key made per repository), "names" and "versions" documents, the public
// key, ETags with 304s, 404 for what it does not hold, and tarballs
// redirected to a second host standing in for the CDN. Beside it, the Hex
// HTTP API's package documents with each release's publish time.
//
//   testsupport::HexRepo repo;
//   repo.Add({"foo", {{"1.0.0", "2024-01-01T00:00:00Z", {{"bar", "~> 1.0"}}}}});
//   GET repo.URL() + "/packages/foo"; GET repo.APIURL() + "/api/packages/foo"
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/upstream.h"

namespace testsupport {

// Protocol-buffer fields, for building documents byte by byte.
std::string PBVarint(uint64_t v);
std::string PBBytes(uint64_t field, std::string_view value);
std::string PBVarintField(uint64_t field, uint64_t value);

struct HexDependency {
  std::string package;
  std::string requirement;
};

struct HexRelease {
  std::string version;
  std::string published;  // RFC 3339
  std::vector<HexDependency> dependencies;
};

struct HexPackage {
  std::string name;
  std::vector<HexRelease> releases;  // oldest first
};

class HexRepo {
 public:
  HexRepo();
  ~HexRepo();

  // Adds (or replaces) a package with its tarballs: a real Erlang
  // application that rebar3 can build, depending on what the release lists.
  void Add(const HexPackage& p);

  std::string URL() const;     // the repository
  std::string APIURL() const;  // the HTTP API
  std::string CDNURL() const;  // where tarballs are served from
  // The public key, PEM.
  std::string PublicKey() const;

  // The bytes served for a package's document and a release's tarball.
  std::string Document(std::string_view name) const;
  std::string Payload(std::string_view name) const;
  std::string Tarball(std::string_view name, std::string_view version) const;
  // Serves other bytes for a tarball than the document declares.
  void CorruptTarball(std::string_view name, std::string_view version);

  // Requests for a path (without query) on the repository, API or CDN.
  int Hits(std::string_view path) const;
  int APIHits(std::string_view path) const;
  int CDNHits(std::string_view path) const;
  std::vector<SeenRequest> Requests() const;

  // The signed envelope of a payload under this repository's key.
  std::string Sign(std::string_view payload) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  Upstream repo_, api_, cdn_;
};

// The payload of a package document: releases first, then name and
// repository, as the public repository writes them.
std::string HexPayload(const HexPackage& p, std::string_view repository,
                       const std::map<std::string, std::string>& outerChecksums);

}  // namespace testsupport
