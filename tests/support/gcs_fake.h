#pragma once
// A loopback stand-in for the Google Cloud Storage JSON API: media upload,
// media download, object metadata, delete and paged listing of one bucket,
// plus the OAuth token and IAM signBlob endpoints a client with credentials
// calls. Objects are kept as files in a private temp directory, so large
// objects pass through in bounded memory on both sides.
//
//   testsupport::FakeGCS gcs;
//   setenv("STORAGE_EMULATOR_HOST", gcs.Host().c_str(), 1);
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "net/header.h"

namespace testsupport {

class FakeGCS {
 public:
  FakeGCS();
  ~FakeGCS();
  FakeGCS(const FakeGCS&) = delete;
  FakeGCS& operator=(const FakeGCS&) = delete;

  // "127.0.0.1:port" and "http://127.0.0.1:port".
  std::string Host() const;
  std::string URL() const;

  // Items per listing page (default 1000).
  void SetPageSize(size_t n);
  // The next request (any kind) gets this status and body instead.
  void FailNext(int status, std::string body);

  struct Seen {
    std::string method;
    std::string target;
    tarnwick::net::Header header;
    std::string body;  // token and signBlob requests only
  };
  std::vector<Seen> Requests() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace testsupport
