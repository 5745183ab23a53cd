#pragma once
// A Git forge on a loopback port: `git http-backend` run as CGI for every
// request, over bare repositories under a temporary root, so clients and the
// cache speak smart HTTP (protocol v0 and v2) with the real server side.
// Like a hosted forge it answers 404 for a missing repository and 401 for a
// private one without credentials; tests script other answers, stalls and
// cut bodies through a hook.
//
//   testsupport::GitForge forge;
//   std::string work = forge.MakeRepo("org/app.git");   // bare repo + work tree
//   testsupport::Git(work, {"commit", "--allow-empty", "-m", "two"});
//   testsupport::Git(work, {"push", "origin", "HEAD"});
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "support/temp_dir.h"

namespace tarnwick::net {
class Server;
}

namespace testsupport {

// Runs git with args in dir under a clean environment (a fixed identity,
// no host configuration) and returns its standard output; a failure fails
// the calling test and returns an empty text. extraEnv entries are "K=V".
std::string Git(const std::string& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnv = {}, int* exitCode = nullptr);
// The environment Git uses, for tests that start git themselves.
std::vector<std::string> GitEnv(const std::string& home);

struct ForgeRequest {
  std::string method;
  std::string target;  // path and query as sent
  tarnwick::net::Header header;
  std::string body;  // as received: still gzip-encoded when it was sent so
};

class GitForge {
 public:
  GitForge();
  ~GitForge();
  GitForge(const GitForge&) = delete;
  GitForge& operator=(const GitForge&) = delete;

  std::string URL() const;  // "http://127.0.0.1:port"
  const std::filesystem::path& root() const { return dir_.path(); }

  // Creates the bare repository root/<path> and a work tree cloned from it
  // with one commit on main; returns the work tree's path.
  std::string MakeRepo(const std::string& path);
  // Commits a file in a work tree and pushes HEAD to origin.
  void CommitAndPush(const std::string& work, const std::string& file, const std::string& content,
                     const std::vector<std::string>& pushRefs = {"HEAD"});

  // Repositories under this path prefix ask for HTTP Basic credentials.
  void SetPrivate(const std::string& prefix, const std::string& user, const std::string& password);

  // Runs before http-backend; returning true means the hook answered.
  using Hook = std::function<bool(tarnwick::net::ResponseWriter&, tarnwick::net::Request&, const std::string& body)>;
  void SetHook(Hook hook);
  // Answers to upload-pack POSTs send this many body bytes, then reset the
  // connection (-1: whole answers).
  void CutAfter(int64_t bytes) { cutAfter_ = bytes; }
  // Requests wait for this signal before they are answered (none: no wait).
  void StallUntil(std::shared_ptr<tarnwick::base::Event> ev);

  // Ignores the client's Git-Protocol header, as a server that only speaks
  // the original protocol does.
  void SpeakV0Only(bool on) { v0Only_ = on; }

  std::vector<ForgeRequest> Requests() const;
  int Count(const std::string& method, const std::string& targetSuffix) const;
  void Stop();

 private:
  void serve(tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r);

  tarnwick::testing::TempDir dir_;
  tarnwick::testing::TempDir home_;
  std::unique_ptr<tarnwick::net::Server> srv_;
  mutable std::mutex mu_;
  std::vector<ForgeRequest> seen_;
  Hook hook_;
  std::shared_ptr<tarnwick::base::Event> stall_;
  std::vector<std::pair<std::string, std::string>> private_;  // prefix, "user:password"
  std::atomic<int64_t> cutAfter_{-1};
  std::atomic<bool> v0Only_{false};
};

}  // namespace testsupport
