#pragma once
// A loopback Swift package registry (API version 1) that answers as the
// public ones do: release lists paged with "next" links, release metadata
// naming a signed zip "source-archive" with its checksum, manifests with
// "alternate" links to their Swift-version variants, archives with Digest
// and Content-Disposition that answer a one-byte Range with 206, identifier
// lookups by repository URL, ETags with 304s, "Content-Version: 1" on every
// answer and problem documents for errors (404 for what it does not hold,
// 400 for an Accept naming another API version).
//
// Everything is served under the path "/registry", so the registry's URL
// has a path of its own, as hosted registries do.
//
//   testsupport::SwiftRegistry reg;
//   reg.Add({"mona", "LinkedList", {{"1.0.0", "zip bytes", "// manifest"}}});
//   GET reg.URL() + "/mona/LinkedList"
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/upstream.h"

namespace testsupport {

struct SwiftRelease {
  std::string version;
  std::string archive;   // the zip's bytes
  std::string manifest;  // Package.swift
  // Swift version ("5.7") to the manifest written for it.
  std::map<std::string, std::string> alternates;
  std::string signature;  // base64; empty: the archive is not signed
};

struct SwiftPackage {
  std::string scope;
  std::string name;
  std::vector<SwiftRelease> releases;  // oldest first
  std::vector<std::string> repositoryURLs;
};

class SwiftRegistry {
 public:
  // Release lists hold pageSize releases a page (0: all on one page).
  explicit SwiftRegistry(size_t pageSize = 0);
  ~SwiftRegistry();

  void Add(const SwiftPackage& p);
  // The checksum the release metadata publishes, instead of the archive's.
  void PublishChecksum(std::string_view scope, std::string_view name, std::string_view version,
                       std::string checksum);
  // Serves other bytes for the archive than its checksum names.
  void CorruptArchive(std::string_view scope, std::string_view name, std::string_view version);
  // Replaces whatever the registry would answer on path (with its query,
  // if any) by this body.
  void Override(std::string_view target, int status, std::string body, std::string contentType,
                std::vector<std::pair<std::string, std::string>> headers = {});
  // Answers ranged archive requests with a total of "*".
  void HideArchiveSize(bool hide);
  // Stops answering; the URL stays what it was.
  void Stop();

  std::string URL() const;   // "http://127.0.0.1:port/registry"
  std::string Root() const;  // "http://127.0.0.1:port"
  std::vector<SeenRequest> Requests() const;
  // Requests whose target (path and query) starts with the registry path
  // followed by suffix.
  int Hits(std::string_view suffix) const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::unique_ptr<Upstream> up_;
  std::string url_;
  std::vector<SeenRequest> seenBeforeStop_;
};

// The lower-case hex SHA-256 a release's metadata publishes for bytes.
std::string SwiftChecksum(std::string_view bytes);

}  // namespace testsupport
