#include "server/mirror_api.h"

#include <time.h>

#include <algorithm>

#include <boost/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/json_decode.h"
#include "base/task.h"
#include "base/time.h"
#include "mirror/sources.h"
#include "net/media_type.h"
#include "net/router.h"
#include "net/status.h"
#include "server/json_response.h"

namespace tarnwick::server {
namespace {

namespace json = base::json;
using JT = json::Type;

constexpr int64_t kMaxRequestBody = 1 << 20;
constexpr base::Duration kJobRetention = base::Hour;
constexpr base::Duration kCleanupInterval = 5 * base::Minute;

const json::Field kRequestFields[] = {{"purls", JT::Array, nullptr, JT::String},
                                      {"sbom", JT::Raw},
                                      {"registry", JT::String},
                                      {"platforms", JT::Array, nullptr, JT::String},
                                      {"latest", JT::Bool}};
const json::Record kRequest{kRequestFields};
enum requestField { fPURLs, fSBOM, fRegistry, fPlatforms, fLatest };

struct requestVisitor final : json::Visitor {
  JobRequest req;
  std::vector<std::string>* list(int field) {
    if (field == fPURLs) return &req.PURLs;
    if (field == fPlatforms) return &req.Platforms;
    return nullptr;
  }
  void String(const json::Record&, int field, std::string_view v) override {
    if (field == fRegistry) {
      req.Registry = v;
    } else if (auto* l = list(field)) {
      l->emplace_back(v);
    }
  }
  void Raw(const json::Record&, int field, std::string_view v) override {
    if (field == fSBOM) req.SBOM = v;
  }
  void Bool(const json::Record&, int field, bool v) override {
    if (field == fLatest) req.Latest = v;
  }
  // A list given again replaces the earlier one; null empties it.
  void BeginArray(const json::Record&, int field) override {
    if (auto* l = list(field)) l->clear();
  }
  void Null(const json::Record&, int field) override {
    if (auto* l = list(field)) l->clear();
  }
};

// Jobs are dated in the server's own zone, as its logs are; the zero time
// is written in UTC.
std::string timestamp(base::Time t) {
  if (t.IsZero()) return base::FormatRFC3339Nano(t);
  std::time_t secs = static_cast<std::time_t>(t.UnixNano() / 1'000'000'000);
  std::tm tm{};
  int offset = localtime_r(&secs, &tm) ? static_cast<int>(tm.tm_gmtoff) : 0;
  return base::FormatRFC3339Nano(t, offset);
}

boost::json::object progressJSON(const mirror::Progress& p) {
  boost::json::object o{{"total", p.Total},
                        {"completed", p.Completed},
                        {"skipped", p.Skipped},
                        {"failed", p.Failed},
                        {"bytes", p.Bytes}};
  if (!p.Errors.empty()) {
    boost::json::array errors;
    for (const auto& e : p.Errors) {
      errors.push_back(
          boost::json::object{{"ecosystem", e.Ecosystem}, {"name", e.Name}, {"version", e.Version}, {"error", e.Error}});
    }
    o["errors"] = std::move(errors);
  }
  // A job that has not started has no start to show, rather than a zero
  // date a client would have to know to ignore.
  if (!p.StartedAt.IsZero()) o["started_at"] = timestamp(p.StartedAt);
  o["phase"] = p.Phase;
  return o;
}

base::Result<std::string> newJobID() {
  auto b = base::RandomBytes(16);
  if (!b) return base::Fail(b.error());
  return base::HexEncode(*b);
}

bool isJSONRequest(const net::Request& r) {
  auto mt = net::ParseMediaType(r.Header.Get("Content-Type"));
  return mt && mt->type == "application/json";
}

bool finished(const JobState& s) { return s == "complete" || s == "failed" || s == "canceled"; }

}  // namespace

base::Result<JobRequest> decodeJobRequest(std::string_view body) {
  // Only the first value counts: whatever follows it is not read.
  json::Scanner first(body);
  if (auto st = first.SkipValue(); !st) return base::Fail(st.error());
  requestVisitor v;
  if (auto st = json::Decode(body.substr(0, first.Offset()), kRequest, v); !st) return base::Fail(st.error());
  return std::move(v.req);
}

boost::json::object jobJSON(const Job& job) {
  boost::json::object o{{"id", job.ID},
                        {"state", job.State},
                        {"progress", progressJSON(job.Progress)},
                        {"created_at", timestamp(job.CreatedAt)}};
  if (!job.Error.empty()) o["error"] = job.Error;
  return o;
}

// ---- the store ----

std::shared_ptr<JobStore> JobStore::New(std::shared_ptr<mirror::Mirror> m, base::Context parent) {
  std::shared_ptr<JobStore> s(new JobStore());
  s->mirror_ = std::move(m);
  s->parentCtx_ = std::move(parent);
  return s;
}

base::Result<std::unique_ptr<mirror::Source>> JobStore::sourceFromRequest(const JobRequest& req) const {
  if (auto p = mirror::ParsePlatforms(req.Platforms); !p) return base::Fail(p.error());
  if (!req.PURLs.empty() && !req.SBOM.empty()) return base::Fail("request must include only one of purls or sbom");
  // What the package URLs and the document say is found out by the run: a
  // fault there fails the job, not the request.
  auto withOptions = [&](auto src) -> std::unique_ptr<mirror::Source> {
    src->Versions = mirror_->Versions;
    src->Latest = req.Latest;
    src->Platforms = req.Platforms;
    return src;
  };
  if (!req.PURLs.empty()) {
    auto src = std::make_unique<mirror::PURLSource>();
    src->PURLs = req.PURLs;
    return withOptions(std::move(src));
  }
  if (!req.SBOM.empty()) {
    auto src = std::make_unique<mirror::SBOMSource>();
    src->Data = req.SBOM;
    return withOptions(std::move(src));
  }
  if (!req.Registry.empty()) return base::Fail("registry mirroring is not yet implemented; use purls instead");
  return base::Fail("request must include purls or sbom");
}

base::Result<std::string> JobStore::Create(const JobRequest& req) {
  auto source = sourceFromRequest(req);
  if (!source) return base::Fail(source.error());
  auto id = newJobID();
  if (!id) return base::Fail(id.error(), "generating job id");
  auto [ctx, cancel] = base::WithCancel(parentCtx_);
  bool startWorker = false;
  {
    std::lock_guard queued(queueMu_);
    if (queue_.size() >= kMaxQueuedMirrorJobs) {
      cancel();
      return base::Fail(ErrJobQueueFull);
    }
    {
      std::unique_lock lock(mu_);
      jobs_[*id] = Job{.ID = *id, .State = "pending", .Progress = {}, .CreatedAt = now_(), .Error = {}, .cancel = cancel};
    }
    running_->Add(1);
    queue_.push_back({*id, ctx, std::shared_ptr<mirror::Source>(std::move(*source))});
    if (workers_ < kMirrorJobWorkers) {
      ++workers_;
      startWorker = true;
    }
  }
  if (startWorker && !base::TryRunDetached([self = shared_from_this()] { self->work(); })) {
    // No thread for a worker: when none is left to take the queue, its
    // jobs fail now rather than wait for ever.
    std::deque<queuedJob> orphans;
    {
      std::lock_guard queued(queueMu_);
      if (--workers_ == 0) orphans.swap(queue_);
    }
    for (const queuedJob& j : orphans) {
      finish(j.id, base::Fail(base::ErrNoThread));
      running_->Done();
    }
  }
  return *id;
}

void JobStore::work() {
  for (;;) {
    queuedJob job;
    {
      std::lock_guard queued(queueMu_);
      if (queue_.empty()) {
        --workers_;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    runJob(job.id, job.ctx, *job.source);
    running_->Done();
  }
}

void JobStore::runJob(const std::string& id, const base::Context& ctx, mirror::Source& source) {
  {
    std::unique_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    if (it->second.State == "canceled") {
      auto cancel = it->second.cancel;
      lock.unlock();
      if (cancel) (*cancel)();
      return;
    }
    it->second.State = "running";
    // Dated now rather than at the run's first report, which comes only
    // once the source has been enumerated; that report brings the run's
    // own start, a moment later.
    it->second.Progress.StartedAt = now_();
  }
  auto self = shared_from_this();
  auto result = mirror_->Run(ctx, source, [self, id](mirror::Progress p) {
    std::unique_lock lock(self->mu_);
    auto it = self->jobs_.find(id);
    // Reports that come after a cancellation are dropped: the job keeps
    // what it showed when it was cancelled.
    if (it != self->jobs_.end() && it->second.State == "running") it->second.Progress = std::move(p);
  });
  finish(id, std::move(result));
}

void JobStore::finish(const std::string& id, base::Result<mirror::Progress> result) {
  std::optional<base::CancelFunc> cancel;
  {
    std::unique_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    Job& job = it->second;
    cancel = job.cancel;
    if (job.State != "canceled") {
      if (!result) {
        job.State = "failed";
        job.Error = result.error().Message();
      } else {
        job.Progress = std::move(*result);
        job.State = job.Progress.Failed > 0 && job.Progress.Completed == 0 ? "failed" : "complete";
      }
    }
  }
  if (cancel) (*cancel)();
}

std::optional<Job> JobStore::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  Job copy = it->second;
  copy.cancel.reset();
  return copy;
}

bool JobStore::Cancel(std::string_view id) {
  // A job still waiting leaves the queue here, so its place is free for the
  // next request at once and no worker ever takes it up. One a worker has
  // already taken is released by that worker, whose runJob sees the state
  // and ends without running: either way the job is counted off once.
  queuedJob dropped;  // its context and source are let go of outside the locks
  bool wasQueued = false;
  // Run outside the locks too: ending the context runs its callbacks, which
  // take locks of their own (the database's, the fetches').
  base::CancelFunc cancel;
  {
    std::lock_guard queued(queueMu_);
    std::unique_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || !it->second.cancel) return false;
    Job& job = it->second;
    if (job.State != "pending" && job.State != "running") return false;
    cancel = *job.cancel;
    job.State = "canceled";
    if (auto q = std::ranges::find(queue_, id, &queuedJob::id); q != queue_.end()) {
      dropped = std::move(*q);
      queue_.erase(q);
      wasQueued = true;
    }
  }
  cancel();
  if (wasQueued) running_->Done();
  return true;
}

void JobStore::Cleanup() {
  std::unique_lock lock(mu_);
  const base::Time cutoff = now_() - kJobRetention;
  std::erase_if(jobs_, [&](const auto& kv) { return finished(kv.second.State) && kv.second.CreatedAt < cutoff; });
}

void JobStore::StartCleanup(const base::Context& ctx) {
  ticker t(kCleanupInterval);
  while (t.wait(ctx)) Cleanup();
}

void JobStore::Wait() const { running_->Wait(); }

// ---- the endpoints ----

void MirrorAPIHandler::HandleCreate(net::ResponseWriter& w, net::Request& r) {
  if (!isJSONRequest(r)) {
    return writeError(w, net::StatusUnsupportedMediaType, "UNSUPPORTED_MEDIA_TYPE",
                      "Content-Type must be application/json");
  }
  // The first MiB holds the request or it is refused; nothing past it is read.
  std::string body;
  if (r.Body) {
    auto limited = base::LimitReader(base::NopCloser(*r.Body), kMaxRequestBody);
    auto all = base::ReadAll(*limited);
    if (!all) return writeError(w, net::StatusBadRequest, "BAD_REQUEST", "invalid request body");
    body = std::move(*all);
  }
  auto req = decodeJobRequest(body);
  if (!req) return writeError(w, net::StatusBadRequest, "BAD_REQUEST", "invalid request body");
  auto id = jobs_->Create(*req);
  if (!id && base::Is(id.error(), ErrJobQueueFull)) {
    w.Header().Set("Retry-After", "30");
    return writeError(w, net::StatusServiceUnavailable, "SERVICE_UNAVAILABLE", ErrJobQueueFull.Message());
  }
  if (!id) return writeError(w, net::StatusBadRequest, "BAD_REQUEST", "invalid mirror job request");
  writeJSON(w, boost::json::object{{"id", *id}}, net::StatusAccepted);
}

void MirrorAPIHandler::HandleGet(net::ResponseWriter& w, net::Request& r) {
  auto job = jobs_->Get(r.PathValue("id"));
  if (!job) return writeError(w, net::StatusNotFound, "NOT_FOUND", "job not found");
  writeJSON(w, jobJSON(*job), net::StatusOK);
}

void MirrorAPIHandler::HandleCancel(net::ResponseWriter& w, net::Request& r) {
  if (!jobs_->Cancel(r.PathValue("id"))) {
    return writeError(w, net::StatusNotFound, "NOT_FOUND", "job not found or not running");
  }
  writeJSON(w, boost::json::object{{"status", "canceled"}}, net::StatusOK);
}

void registerMirrorRoutes(net::Router& router, std::shared_ptr<MirrorAPIHandler> h, net::Middleware guard) {
  router.Post("/api/mirror", guard([h](net::ResponseWriter& w, net::Request& r) { h->HandleCreate(w, r); }));
  router.Get("/api/mirror/{id}", [h](net::ResponseWriter& w, net::Request& r) { h->HandleGet(w, r); });
  router.Delete("/api/mirror/{id}", guard([h](net::ResponseWriter& w, net::Request& r) { h->HandleCancel(w, r); }));
}

}  // namespace tarnwick::server
