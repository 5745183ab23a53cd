#pragma once
// A loopback registry that serves a fixture tree the way a package registry
// does: a GET (or HEAD) of a decoded path answers the file of that relative
// path, with an ETag and 304 for a matching If-None-Match, gzip when the
// client accepts it, the registry's own 404 body for a missing document and
// 405 for other methods. Tests can add documents, make paths fail with a
// status, serve another variant of a document for an Accept that asks for
// it, and hold requests to watch how many arrive at once.
//
//   testsupport::FakeRegistry reg(testsupport::FixturePath("registries/npm"));
//   reg.Put("/left-pad", R"({"_id":"left-pad"})");
//   reg.Fail("/broken", 500);
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/client/client.h"
#include "support/upstream.h"

namespace testsupport {

// The registry clients' retrying client with its back-off waits skipped,
// so that a test of retries never waits on the clock.
std::shared_ptr<tarnwick::client::Client> NoWaitClient();

// An absolute path below tests/fixtures.
std::string FixturePath(std::string_view rel);

struct FakeRegistryOptions {
  // What the registry answers for a document it does not have.
  std::string notFoundBody = R"({"error":"Not found"})";
  std::string notFoundType = "application/json";
};

class FakeRegistry {
 public:
  using Options = FakeRegistryOptions;

  // Serves every file under dir (none when empty) at "/" + its relative path.
  explicit FakeRegistry(std::string_view dir = {}, Options opts = {});
  ~FakeRegistry();

  // Serves body at the decoded path, replacing a fixture. A path with "?"
  // is served only to requests with exactly that (still encoded) query, and
  // before the document of the bare path.
  void Put(std::string path, std::string body, std::string contentType = "application/json");
  // Serves body, with mediaType as its type, to requests whose Accept names
  // mediaType (npm's abbreviated packuments for installers, say).
  void PutVariant(std::string path, std::string mediaType, std::string body);
  // Answers the path with this status, body and headers instead (a 429's
  // Retry-After, say).
  void Fail(std::string path, int status, std::string body = {},
            std::vector<std::pair<std::string, std::string>> headers = {});
  // Answers the path with a redirect to location, as registries do for a
  // name spelled other than canonically.
  void Redirect(std::string path, int status, std::string location);

  std::string URL() const { return up_.URL(); }
  // Requests for a decoded path, and the raw request targets in order.
  int Hits(std::string_view path) const;
  std::vector<SeenRequest> Requests() const { return up_.Requests(); }

  // While held, requests wait (until Release or the client goes away).
  void Hold();
  void Release();
  // Waits until n requests are held at once; false if the registry was
  // released first.
  bool WaitHeld(int n);
  // The most requests that were ever in flight at once.
  int MaxInFlight() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
  Upstream up_;
};

}  // namespace testsupport
