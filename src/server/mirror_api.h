#pragma once
// Mirror jobs over HTTP: a POST of package URLs or of a bill of materials
// starts a run in the background, a GET reads its state and counters, a
// DELETE cancels it. Jobs live in memory only, on the instance that took
// the request, and are forgotten an hour after their creation once they
// have finished.
//
// The routes carry no authentication of their own: they exist only when
// the operator turns "mirror_api" on.
//
//   none --Create--> pending --task begins--> running --run ends--> complete | failed
//                       |                        |
//                       +--Cancel--> canceled <--+
//
// A pending job waits in a queue for one of a few job workers, so that many
// requests never become many threads: while the queue is full, Create
// refuses with ErrJobQueueFull. Cancelling a pending job takes it out of the
// queue at once.
//
// A finished job (complete, failed, canceled) is removed by the first sweep
// more than an hour after its creation; pending and running jobs never are.
#include <boost/json/fwd.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "mirror/mirror.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "server/jobs.h"

namespace tarnwick::net {
class Router;
}

namespace tarnwick::server {

// "pending", "running", "complete", "failed" or "canceled".
using JobState = std::string;

struct Job {
  std::string ID;  // 32 lower-case hexadecimal characters
  JobState State;
  mirror::Progress Progress;
  base::Time CreatedAt;
  std::string Error;  // the run's error message; "" for none
  std::optional<base::CancelFunc> cancel;  // absent in copies handed out
};

// The body of a create request; every member optional.
struct JobRequest {
  std::vector<std::string> PURLs;
  std::string SBOM;  // the raw JSON text of the "sbom" value
  std::string Registry;
  std::vector<std::string> Platforms;
  bool Latest = false;
};

// Decodes one JSON value (data after it is ignored) into a request.
base::Result<JobRequest> decodeJobRequest(std::string_view body);

// The job as its JSON object: "id", "state", "progress", "created_at" and
// "error" when there is one. The progress has "started_at" once the job has
// started running.
boost::json::object jobJSON(const Job& job);

// Jobs run at once, and jobs that may wait for them.
inline constexpr int kMirrorJobWorkers = 4;
inline constexpr size_t kMaxQueuedMirrorJobs = 100;
inline const base::Error ErrJobQueueFull = base::Error::New("too many mirror jobs are waiting to run");

class JobStore : public std::enable_shared_from_this<JobStore> {
 public:
  // Every job runs through m, under a context derived from parent.
  static std::shared_ptr<JobStore> New(std::shared_ptr<mirror::Mirror> m, base::Context parent);

  // Checks the request, stores a pending job and queues its run; the new
  // job's ID. A refused request stores nothing; ErrJobQueueFull when
  // kMaxQueuedMirrorJobs jobs are already waiting.
  base::Result<std::string> Create(const JobRequest& req);
  // A copy of the job that shares nothing with the live one.
  std::optional<Job> Get(std::string_view id) const;
  // True when a pending or running job was cancelled.
  bool Cancel(std::string_view id);
  // Removes finished jobs created more than an hour ago.
  void Cleanup();
  // Runs Cleanup every five minutes until ctx ends.
  void StartCleanup(const base::Context& ctx);
  // Returns when no job's run is under way.
  void Wait() const;

  // The clock that dates jobs and judges their age; tests hand in their own.
  void SetClock(Clock now) { now_ = std::move(now); }

 private:
  JobStore() = default;
  base::Result<std::unique_ptr<mirror::Source>> sourceFromRequest(const JobRequest& req) const;
  void runJob(const std::string& id, const base::Context& ctx, mirror::Source& source);
  // A worker: runs queued jobs until none waits.
  void work();
  void finish(const std::string& id, base::Result<mirror::Progress> result);

  mutable std::shared_mutex mu_;
  std::map<std::string, Job, std::less<>> jobs_;
  std::shared_ptr<mirror::Mirror> mirror_;
  base::Context parentCtx_;
  std::shared_ptr<base::WaitGroup> running_ = std::make_shared<base::WaitGroup>();
  struct queuedJob {
    std::string id;
    base::Context ctx;
    std::shared_ptr<mirror::Source> source;
  };
  std::mutex queueMu_;  // taken before mu_ where both are held
  std::deque<queuedJob> queue_;
  int workers_ = 0;
  Clock now_ = base::Now;
};

class MirrorAPIHandler {
 public:
  explicit MirrorAPIHandler(std::shared_ptr<JobStore> jobs) : jobs_(std::move(jobs)) {}
  void HandleCreate(net::ResponseWriter& w, net::Request& r);
  void HandleGet(net::ResponseWriter& w, net::Request& r);
  void HandleCancel(net::ResponseWriter& w, net::Request& r);

 private:
  std::shared_ptr<JobStore> jobs_;
};

// POST /api/mirror, GET and DELETE /api/mirror/{id}.
// guard wraps the routes that change state (creating and cancelling jobs).
void registerMirrorRoutes(net::Router& router, std::shared_ptr<MirrorAPIHandler> h, net::Middleware guard);

}  // namespace tarnwick::server
