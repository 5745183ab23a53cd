#pragma once
// A loopback container registry that answers as public ones do: a bearer
// token dance (401 with a WWW-Authenticate challenge naming its token
// service), manifests negotiated by Accept with Docker-Content-Digest,
// ETag and 304, blobs answered by a redirect to a separate blob host, tag
// lists paged with Link headers, referrers indexes, and OCI error
// documents for what it does not have. Tests can make it fail (429 with
// Retry-After, 5xx) and count every request it saw.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "support/upstream.h"

namespace testsupport {

class OCIRegistry {
 public:
  struct Options {
    bool requireToken = true;
  };
  OCIRegistry() : OCIRegistry(Options{}) {}
  explicit OCIRegistry(Options opts);
  ~OCIRegistry();

  std::string URL() const { return api_.URL(); }
  std::string BlobHostURL() const { return blobs_.URL(); }

  // Stores bytes as a blob of repo; returns "sha256:<hex>".
  std::string PutBlob(const std::string& repo, const std::string& bytes);
  // Stores bytes under a digest they need not have.
  void PutRawBlob(const std::string& digest, const std::string& bytes);
  // Stores a manifest under its digest and, when tag is not empty, the tag;
  // returns the digest.
  std::string PutManifest(const std::string& repo, const std::string& tag, const std::string& mediaType,
                          const std::string& body);
  // An image manifest over one config and one layer blob; returns the digest.
  std::string PutImage(const std::string& repo, const std::string& tag, const std::string& layer);
  void SetTags(const std::string& repo, std::vector<std::string> tags);
  void SetReferrers(const std::string& digest, std::string body);
  // The raw body a manifest GET by digest answers instead of the stored
  // one; the digest header stays the stored one, pulls by tag are sound.
  void CorruptManifest(const std::string& digest, std::string body);
  // Every following API request (not token or blob host requests) gets
  // this status with an OCI error document; 0 clears it.
  void FailWith(int status, std::string retryAfter = {});
  // Manifest HEADs (GETs) wait for the event before they are answered;
  // Held* counts those that arrived while held. nullptr releases the hold.
  void HoldHeads(tarnwick::base::Event* release) { holdHeads_ = release; }
  void HoldGets(tarnwick::base::Event* release) { holdGets_ = release; }
  int HeldHeads() const { return heldHeads_; }
  int HeldGets() const { return heldGets_; }
  // Runs on the API host's thread when a blob is asked for, before the
  // answer: a test's way to act at a known point of a pull.
  void OnBlobRequest(std::function<void(const std::string& digest)> f) {
    std::lock_guard lk(mu_);
    onBlob_ = std::move(f);
  }
  // The "detail" member of the error documents that follow (JSON text);
  // real registries put whole objects there.
  void SetErrorDetail(std::string json) {
    std::lock_guard lk(mu_);
    errorDetail_ = std::move(json);
  }
  // Whether HEAD answers carry Docker-Content-Digest.
  void SetHeadDigest(bool on) { headDigest_ = on; }

  // Requests seen by the API host, as "METHOD path?query".
  std::vector<std::string> Seen() const;
  int Count(std::string_view method, std::string_view pathPart) const;
  int BlobHostGets() const { return blobs_.Hits("GET", "/*"); }
  void ClearSeen();

 private:
  void serve(tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r);
  void serveManifest(tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r, const std::string& repo,
                     const std::string& ref);
  void serveTags(tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r, const std::string& repo);

  struct manifest {
    std::string mediaType, body, digest;
  };
  Options opts_;
  Upstream api_;
  Upstream blobs_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> blobBytes_;                 // digest -> bytes
  std::map<std::string, std::map<std::string, manifest>> repo_;  // repo -> ref -> manifest
  std::map<std::string, std::vector<std::string>> tags_;
  std::map<std::string, std::string> referrers_;
  std::map<std::string, std::string> corrupt_;
  int failStatus_ = 0;
  std::string retryAfter_;
  std::atomic<bool> headDigest_{true};
  std::atomic<tarnwick::base::Event*> holdHeads_{nullptr}, holdGets_{nullptr};
  std::atomic<int> heldHeads_{0}, heldGets_{0};
  std::vector<std::string> seen_;
  std::function<void(const std::string&)> onBlob_;
  std::string errorDetail_ = "null";
};

// "sha256:" and the hex SHA-256 of bytes.
std::string ociDigest(std::string_view bytes);

}  // namespace testsupport
