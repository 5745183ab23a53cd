// Mirror jobs: the create endpoint's refusals, the states a job moves
// through while an image mirrorer holds its run, cancellation, clean-up on
// an injected clock, shutdown, and the job's JSON.
#include <gtest/gtest.h>

#include <condition_variable>

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/sync.h"
#include "base/time.h"
#include "mirror/mirror.h"
#include "net/router.h"
#include "server/mirror_api.h"
#include "support/api_document.h"
#include "support/local_files.h"
#include "support/response_recorder.h"
#include "support/scripted_reader.h"

namespace {

using namespace tarnwick;
using server::JobStore;

// Upper bound on every wait for a held run to start; a wait that runs out fails its assertion
// instead of hanging the test.
constexpr base::Duration kPatience = std::chrono::seconds(20);

// Image names script the outcome: "fail…" fails, "cached…" fetches
// nothing, "hold…" waits until released (or its run is cancelled), anything
// else fetches 10 bytes.
struct heldImages : mirror::ImageMirrorer {
  // entered is set whenever a "hold" run begins; held runs block on release, and its Wait returns
  // false when the run's context ends first, which is what is counted as a cancellation.
  base::Event entered, release;
  // Counts held runs whose context ended before release was set; ACancelledJobStaysCancelled
  // expects exactly one.
  std::atomic<int> cancelled{0};
  // Runs held at once now, and the most ever.
  std::mutex mu;
  // Notified after each change to inside so that waitInside can see the count move.
  std::condition_variable changed;
  // inside and mostInside are guarded by mu; mostInside is the peak that shows how many runs the
  // store let through at once.
  int inside = 0, mostInside = 0;
  // Guarded by mu. A name goes in before any scripted behaviour, so even a run that is later
  // cancelled shows up here; a job that never reached the mirrorer never does.
  std::set<std::string> ran;  // every image a run was asked for
  // Returns false if the number of held runs has not become exactly n within 20 seconds; tests use
  // it to know every worker is busy before they queue more jobs.
  bool waitInside(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside == n; });
  }
  // The checks run in order, so a name with both "hold" and "fail" in it first waits and then
  // fails; "hold-late-0" waits and then fetches 10 bytes like any plain image.
  std::pair<handler::ImageResult, base::Error> MirrorImage(const base::Context& ctx, const handler::ImageRef& ref,
                                                           const std::vector<handler::Platform>&) override {
    {
      std::lock_guard lock(mu);
      ran.insert(ref.Name);
    }
    if (ref.Name.find("hold") != std::string::npos) {
      {
        std::lock_guard lock(mu);
        // The increment and the peak update share one lock, so two runs entering together cannot
        // both miss the higher count.
        mostInside = std::max(mostInside, ++inside);
      }
      changed.notify_all();
      entered.Set();
      // Blocks until release is set or the run's context is cancelled, whichever comes first.
      const bool released = release.Wait(ctx);
      {
        std::lock_guard lock(mu);
        --inside;
      }
      changed.notify_all();
      if (!released) {
        ++cancelled;
        // The context's error is returned so the job sees the run end through cancellation rather
        // than an upstream failure.
        return {handler::ImageResult{}, ctx.Err()};
      }
    }
    if (ref.Name.find("fail") != std::string::npos) return {handler::ImageResult{}, base::Error::New("upstream said no")};
    if (ref.Name.find("cached") != std::string::npos) return {handler::ImageResult{}, {}};
    // One fetched image of 10 bytes; a job with two such images therefore reports 20 bytes.
    return {handler::ImageResult{.Fetched = 1, .Bytes = 10, .Warnings = {}}, {}};
  }
};

// Each test gets a fresh store over a mirror whose only replaced collaborator is the held
// mirrorer, a parent context the test can cancel to act as shutdown, and a clock it moves by hand.
class MirrorJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = mirror::Mirror::New(nullptr, nullptr, nullptr, base::Logger(), 2);
    m->Images = images;
    std::tie(parent, cancelParent) = base::WithCancel(base::Context());
    store = JobStore::New(m, parent);
    // The store may read the clock from worker threads while advance changes it, so both sides
    // take clockMu.
    store->SetClock([this] {
      std::lock_guard lock(clockMu);
      return now;
    });
  }
  // Releasing held runs and cancelling the parent both let any run still waiting on release
  // return, so Wait can finish; without them a test that leaves a "hold" job behind would hang
  // here.
  void TearDown() override {
    images->release.Set();
    cancelParent();
    store->Wait();
  }

  void advance(base::Duration d) {
    std::lock_guard lock(clockMu);
    now += d;
  }
  // On refusal the failure is recorded and "" is returned, so the test carries on with an id no
  // job has.
  std::string create(std::vector<std::string> purls) {
    auto id = store->Create(server::JobRequest{.PURLs = std::move(purls)});
    EXPECT_TRUE(id) << id.error().Message();
    return id ? *id : "";
  }
  // Waits for the whole store, not only this job, then returns an empty Job if the id is unknown
  // so later checks fail instead of crashing.
  server::Job finished(const std::string& id) {
    store->Wait();
    auto job = store->Get(id);
    EXPECT_TRUE(job.has_value()) << id;
    return job.value_or(server::Job{});
  }

  // Shared, so the mirror the store uses and the test observe the same counters and events.
  std::shared_ptr<heldImages> images = std::make_shared<heldImages>();
  base::Context parent;
  base::CancelFunc cancelParent;
  std::shared_ptr<JobStore> store;
  std::mutex clockMu;
  // A start 50 years of 365 days past the epoch, so no job time the store takes from this clock is
  // the zero time.
  base::Time now = base::Time(std::chrono::hours(24 * 365 * 50));
};

struct reply {
  int code;
  std::string body;
  // Number of reads the handler made on the body; lets a test prove that a refusal never touched
  // it.
  int reads;
};

// An empty content type leaves the header unset, which is the "no type" case; the body is
// delivered in chunks of 64 << 10 = 65536 bytes, so a 1 MiB body takes 16 reads.
reply post(server::MirrorAPIHandler& h, std::string_view contentType, std::string body) {
  net::Request r;
  r.Method = "POST";
  if (!contentType.empty()) r.Header.Set("Content-Type", contentType);
  tarnwick::testing::ScriptedReader reader(tarnwick::testing::ScriptedReader::Chunks(body, 64 << 10));
  r.Body = &reader;
  testsupport::Recorder w;
  h.HandleCreate(w, r);
  return {w.code, w.body, reader.reads};
}

std::string errorBody(std::string_view code, std::string_view message) {
  // Every error reply has this shape: an object with code and message, followed by a newline.
  return boost::json::serialize(boost::json::object{{"code", code}, {"message", message}}) + "\n";
}

TEST_F(MirrorJobs, CreateAnswersEveryRefusalInItsOwnForm) {
  server::MirrorAPIHandler h(store);
  const std::string ok = R"({"purls":["pkg:docker/app@1"]})";
  // The value ends exactly at the limit; what follows it is never read.
  std::string atLimit = R"({"purls":["pkg:docker/app@1"],"pad":")";
  // Pads with 'x' so that the prefix, the padding and the two closing characters "} together come
  // to exactly 1 << 20 = 1048576 bytes.
  atLimit += std::string((1 << 20) - atLimit.size() - 2, 'x') + "\"}";
  std::string pastLimit = atLimit;
  // One more 'x' goes in before the closing "} , making the body 1048577 bytes with the JSON still
  // well formed.
  pastLimit.insert(pastLimit.size() - 2, "x");
  struct Case {
    std::string_view name, contentType;
    std::string body;
    int code;
    std::string want;  // the error body; "" for a created job
  };
  const std::string media = errorBody("UNSUPPORTED_MEDIA_TYPE", "Content-Type must be application/json");
  const std::string badBody = errorBody("BAD_REQUEST", "invalid request body");
  const std::string badJob = errorBody("BAD_REQUEST", "invalid mirror job request");
  // The media type is matched without regard to case and may carry parameters, but a parameter
  // with no value is refused like a missing type; text after the object is ignored; a body whose
  // object ends at 1 MiB is accepted though 4097 more bytes follow, while one byte more is a bad
  // body; bodies that parse but describe no valid job ("{}", "null", both sources, only a
  // registry, a bad platform) get the job error instead.
  for (const Case& c : std::initializer_list<Case>{
           {"no type", "", ok, 415, media},
           {"plain text", "text/plain", ok, 415, media},
           {"unparsable type", "application/json; charset", ok, 415, media},
           {"charset", "application/json; charset=utf-8", ok, 202, ""},
           {"upper case", "Application/JSON", ok, 202, ""},
           {"member names ignore case", "application/json", R"({"PURLs":["pkg:docker/app@1"]})", 202, ""},
           {"trailing data", "application/json", ok + "garbage", 202, ""},
           {"exactly 1 MiB", "application/json", atLimit + std::string(4096, ' ') + "{", 202, ""},
           {"1 MiB + 1", "application/json", pastLimit, 400, badBody},
           {"empty", "application/json", "", 400, badBody},
           {"not JSON", "application/json", "purls=x", 400, badBody},
           {"not an object", "application/json", "[]", 400, badBody},
           {"wrong shape", "application/json", R"({"purls":"pkg:docker/app@1"})", 400, badBody},
           {"nothing", "application/json", "{}", 400, badJob},
           {"null", "application/json", "null", 400, badJob},
           {"both", "application/json", R"({"purls":["pkg:docker/app@1"],"sbom":{}})", 400, badJob},
           {"only registry", "application/json", R"({"registry":"npm"})", 400, badJob},
           {"bad platform", "application/json", R"({"purls":["pkg:docker/app@1"],"platforms":["linux"]})", 400,
            badJob},
       }) {
    reply r = post(h, c.contentType, c.body);
    EXPECT_EQ(r.code, c.code) << c.name;
    // A 415 must be decided from the header alone, before the body is read at all.
    if (c.code == 415) EXPECT_EQ(r.reads, 0) << c.name << ": the body was read";
    if (c.want.empty()) {
      // A created job is answered with an object holding only its id, and that id must already be
      // known to the store.
      auto v = boost::json::parse(r.body).as_object();
      ASSERT_EQ(v.size(), 1u) << c.name;
      EXPECT_TRUE(store->Get(std::string(v.at("id").as_string())).has_value()) << c.name;
    } else {
      EXPECT_EQ(r.body, c.want) << c.name;
    }
  }
}

TEST_F(MirrorJobs, CreateRefusalsNameTheirReason) {
  struct Case {
    server::JobRequest req;
    std::string want;
  };
  // Create refuses these itself with detailed messages; the endpoint test shows them all behind
  // the single generic job error.
  for (const Case& c : std::initializer_list<Case>{
           {{.PURLs = {"pkg:docker/a@1"}, .SBOM = "{}"}, "request must include only one of purls or sbom"},
           {{.Registry = "npm"}, "registry mirroring is not yet implemented; use purls instead"},
           {{}, "request must include purls or sbom"},
           // The platforms are checked first, whatever else is wrong.
           {{.PURLs = {"pkg:docker/a@1"}, .SBOM = "{}", .Platforms = {"linux"}},
            mirror::ParsePlatforms({"linux"}).error().Message()},
       }) {
    auto id = store->Create(c.req);
    ASSERT_FALSE(id) << c.want;
    EXPECT_EQ(id.error().Message(), c.want);
  }
}

TEST_F(MirrorJobs, ARunningJobCompletesWithItsCounters) {
  // The held image comes first, so the job stays running until the test releases it.
  const std::string id = create({"pkg:docker/hold@1", "pkg:docker/other@1"});
  ASSERT_EQ(id.size(), 32u);
  // Job ids are 32 lowercase hexadecimal characters.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  auto job = store->Get(id);
  ASSERT_TRUE(job);
  // Either state is allowed here because a worker may already have taken the job off the queue.
  EXPECT_TRUE(job->State == "pending" || job->State == "running") << job->State;
  // Equal to the injected clock, which shows the store stamps jobs with the function given to
  // SetClock.
  EXPECT_EQ(job->CreatedAt, now);
  // Once the held image is inside the mirrorer the job must report running with a start time.
  ASSERT_TRUE(images->entered.WaitFor(kPatience));
  EXPECT_EQ(store->Get(id)->State, "running");
  EXPECT_FALSE(store->Get(id)->Progress.StartedAt.IsZero()) << "a running job shows no start";
  images->release.Set();
  // After release both images fetch 10 bytes each, giving Total 2, Completed 2 and Bytes 20.
  server::Job done = finished(id);
  EXPECT_EQ(done.State, "complete");
  EXPECT_EQ(done.Progress.Total, 2);
  EXPECT_EQ(done.Progress.Completed, 2);
  EXPECT_EQ(done.Progress.Bytes, 20);
  EXPECT_EQ(done.Progress.Phase, "complete");
  EXPECT_TRUE(done.Error.empty());
}

TEST_F(MirrorJobs, HowARunEndsDecidesTheState) {
  // Set up front so that no run in this table can block.
  images->release.Set();
  struct Case {
    std::string_view name;
    server::JobRequest req;
    std::string state;
    bool withError;
  };
  // A failed image alone does not fail the job: fail plus cached (nothing completed) ends failed,
  // fail plus a fetched image ends complete, and neither sets a job-level Error; only failures
  // before any image is tried, such as enumerating packages or reading the SBOM, set it.
  for (const Case& c : std::initializer_list<Case>{
           {"all cached", {.PURLs = {"pkg:docker/cached@1"}}, "complete", false},
           {"one failed, none completed", {.PURLs = {"pkg:docker/fail@1", "pkg:docker/cached@1"}}, "failed", false},
           {"one failed, one completed", {.PURLs = {"pkg:docker/fail@1", "pkg:docker/app@1"}}, "complete", false},
           {"unparsable package URL", {.PURLs = {"pkg:"}}, "failed", true},
           // A JSON string is handed to the reader as JSON text, quotes and all.
           {"sbom as a string", {.SBOM = R"("<bom xmlns=\"http://cyclonedx.org/schema/bom/1.5\"/>")"}, "failed", true},
       }) {
    auto id = store->Create(c.req);
    ASSERT_TRUE(id) << c.name;
    server::Job job = finished(*id);
    EXPECT_EQ(job.State, c.state) << c.name;
    EXPECT_EQ(!job.Error.empty(), c.withError) << c.name << ": " << job.Error;
    // A cached image, which fetches nothing, is counted as skipped.
    if (c.name == "all cached") EXPECT_EQ(job.Progress.Skipped, 1);
    if (c.name == "unparsable package URL") EXPECT_TRUE(job.Error.starts_with("enumerating packages: ")) << job.Error;
  }
}

TEST_F(MirrorJobs, ACancelledJobStaysCancelled) {
  const std::string id = create({"pkg:docker/hold@1"});
  ASSERT_TRUE(images->entered.WaitFor(kPatience));
  // The state becomes canceled as soon as Cancel returns, before the run has even noticed.
  EXPECT_TRUE(store->Cancel(id));
  EXPECT_EQ(store->Get(id)->State, "canceled");
  // A job already cancelled cannot be cancelled again.
  EXPECT_FALSE(store->Cancel(id)) << "a second cancel";
  server::Job job = finished(id);
  // The held run ended through its context exactly once.
  EXPECT_EQ(images->cancelled.load(), 1) << "the run did not see its context end";
  EXPECT_EQ(job.State, "canceled");
  // An id no job has is not cancellable either.
  EXPECT_FALSE(store->Cancel("00000000000000000000000000000000"));

  // Through the endpoints: a finished job is found but not cancellable.
  server::MirrorAPIHandler h(store);
  // The method only picks which handler runs; the job id reaches it as the path value "id".
  auto call = [&](std::string_view method, std::string_view jobID) {
    net::Request r;
    r.Method = method;
    r.SetPathValue("id", std::string(jobID));
    testsupport::Recorder w;
    if (method == "GET") h.HandleGet(w, r);
    if (method == "DELETE") h.HandleCancel(w, r);
    return std::pair{w.code, w.body};
  };
  // DELETE uses one 404 message for both unknown and no longer running, whereas GET says only "job
  // not found".
  EXPECT_EQ(call("DELETE", id), std::pair(404, errorBody("NOT_FOUND", "job not found or not running")));
  EXPECT_EQ(call("GET", "nope"), std::pair(404, errorBody("NOT_FOUND", "job not found")));
  EXPECT_EQ(call("GET", id).first, 200);
}

// Jobs run on a few workers, however many are asked for; the rest wait as
// pending up to a bound, past which a request is refused with 503 and a
// time to come back.
TEST_F(MirrorJobs, JobsWaitForAFewWorkersAndAFullQueueRefuses) {
  std::vector<std::string> ids;
  // One held job per worker.
  for (int i = 0; i < server::kMirrorJobWorkers; ++i) ids.push_back(create({"pkg:docker/hold@1"}));
  // Only once every worker holds a run can the next jobs be relied on to stay pending.
  ASSERT_TRUE(images->waitInside(server::kMirrorJobWorkers));
  // Fills the waiting queue exactly to its bound.
  for (size_t i = 0; i < server::kMaxQueuedMirrorJobs; ++i) ids.push_back(create({"pkg:docker/hold@1"}));
  for (size_t i = server::kMirrorJobWorkers; i < ids.size(); ++i) EXPECT_EQ(store->Get(ids[i])->State, "pending") << i;
  EXPECT_EQ(store->Get(ids[0])->State, "running");

  // One past the bound is refused with ErrJobQueueFull.
  auto refused = store->Create(server::JobRequest{.PURLs = {"pkg:docker/hold@1"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), server::ErrJobQueueFull));
  server::MirrorAPIHandler h(store);
  net::Request r;
  r.Method = "POST";
  r.Header.Set("Content-Type", "application/json");
  // The endpoint maps the same refusal to 503 with Retry-After 30; the small body fits in one
  // 64-byte chunk.
  tarnwick::testing::ScriptedReader reader(tarnwick::testing::ScriptedReader::Chunks(R"({"purls":["pkg:npm/a@1"]})", 64));
  r.Body = &reader;
  testsupport::Recorder w;
  h.HandleCreate(w, r);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.Header().Get("Retry-After"), "30");
  EXPECT_EQ(w.body, errorBody("SERVICE_UNAVAILABLE", "too many mirror jobs are waiting to run"));

  // A waiting job that is cancelled gives its place up at once: as many
  // new jobs are taken as were cancelled, and not one more.
  std::set<std::string> cancelled;
  for (int i = 0; i < 5; ++i) {
    // Picks the queued ids at offsets 0, 7, 14, 21 and 28 back from the newest.
    const std::string& id = ids[ids.size() - 1 - static_cast<size_t>(i) * 7];
    ASSERT_TRUE(store->Cancel(id)) << i;
    EXPECT_FALSE(store->Cancel(id)) << "cancelled twice";
    cancelled.insert(id);
  }
  for (int i = 0; i < 5; ++i) {
    // Distinct names let ran show afterwards that each late job really reached the mirrorer.
    auto id = store->Create(server::JobRequest{.PURLs = {fmt::format("pkg:docker/hold-late-{}@1", i)}});
    ASSERT_TRUE(id) << i << ": " << id.error().Message();
    ids.push_back(*id);
  }
  refused = store->Create(server::JobRequest{.PURLs = {"pkg:docker/hold@1"}});
  EXPECT_FALSE(refused) << "a sixth job was taken";

  // The cancelled jobs never run; every other one does.
  images->release.Set();
  store->Wait();
  // The peak of concurrent runs is exactly the worker count: never exceeded, and all workers were
  // used.
  EXPECT_EQ(images->mostInside, server::kMirrorJobWorkers);
  for (const auto& id : ids) {
    auto job = store->Get(id);
    EXPECT_EQ(job->State, cancelled.contains(id) ? "canceled" : "complete") << id;
    // Only cancelled jobs lack a start time; every other job started.
    EXPECT_EQ(job->Progress.StartedAt.IsZero(), cancelled.contains(id)) << id;
  }
  // ran holds the name taken from the package URL, so pkg:docker/hold-late-0@1 shows up as
  // "hold-late-0".
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(images->ran.contains(fmt::format("hold-late-{}", i))) << i;
  // Room again once the queue drained.
  EXPECT_TRUE(store->Create(server::JobRequest{.PURLs = {"pkg:docker/x@1"}}));
}

// Cancels race the workers that take jobs off the queue. Whoever wins,
// each job is counted off exactly once (a job counted twice aborts the
// process, one never counted keeps Wait from returning), a job cancelled
// before it started never runs, and the queue keeps its full size.
TEST_F(MirrorJobs, CancelsRacingTheWorkersCountEachJobOnce) {
  // 20 rounds of 40 jobs each give the cancels many chances to meet a worker at each point of
  // taking a job.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::string> ids;
    // Plain names, unique per round, so every run finishes at once and can be told apart in ran.
    for (int i = 0; i < 40; ++i) ids.push_back(create({fmt::format("pkg:docker/r{}-{}@1", round, i)}));
    // From the newest back, while the workers take the oldest: some are
    // still waiting, some being taken up, some running or done.
    std::vector<bool> cancelled(ids.size());
    // Counts i down from ids.size() - 1 to 0; the post-decrement in the condition keeps the
    // unsigned index from wrapping.
    for (size_t i = ids.size(); i-- > 0;) cancelled[i] = store->Cancel(ids[i]);
    // Returns only if every job was counted off; a job never counted would keep this from
    // returning.
    store->Wait();
    for (size_t i = 0; i < ids.size(); ++i) {
      auto job = store->Get(ids[i]);
      const std::string name = fmt::format("r{}-{}", round, i);
      // Cancel reporting true must mean the job ends canceled, and false must mean it completed.
      EXPECT_EQ(job->State, cancelled[i] ? "canceled" : "complete") << name;
      const bool started = !job->Progress.StartedAt.IsZero();
      // ran is written under this mutex by the mirrorer, so it is read under it too.
      std::lock_guard lock(images->mu);
      // A job that never started must never have reached the mirrorer.
      if (!started) EXPECT_FALSE(images->ran.contains(name)) << name << " ran though it never started";
      if (!cancelled[i]) EXPECT_TRUE(images->ran.contains(name)) << name;
    }
  }
  std::vector<std::string> held;
  // After all the races the queue must still take exactly kMaxQueuedMirrorJobs waiting jobs behind
  // busy workers, no fewer and no more.
  for (int i = 0; i < server::kMirrorJobWorkers; ++i) held.push_back(create({"pkg:docker/hold@1"}));
  ASSERT_TRUE(images->waitInside(server::kMirrorJobWorkers));
  for (size_t i = 0; i < server::kMaxQueuedMirrorJobs; ++i) {
    ASSERT_TRUE(store->Create(server::JobRequest{.PURLs = {"pkg:docker/hold@1"}})) << i;
  }
  EXPECT_FALSE(store->Create(server::JobRequest{.PURLs = {"pkg:docker/hold@1"}}));
}

TEST_F(MirrorJobs, CleanupForgetsFinishedJobsAfterAnHourOnly) {
  const std::string done = create({"pkg:docker/app@1"});
  ASSERT_EQ(finished(done).State, "complete");
  // Stays held for the whole test, to show a running job is never removed however old it is.
  const std::string held = create({"pkg:docker/hold@1"});
  ASSERT_TRUE(images->entered.WaitFor(kPatience));
  // At 59 and at exactly 60 minutes the finished job is kept; one nanosecond past the hour it is
  // removed, so the age limit is inclusive.
  advance(std::chrono::minutes(59));
  store->Cleanup();
  EXPECT_TRUE(store->Get(done)) << "gone at 59 minutes";
  advance(std::chrono::minutes(1));
  store->Cleanup();
  EXPECT_TRUE(store->Get(done)) << "gone at exactly an hour";
  advance(base::Nanosecond);
  store->Cleanup();
  EXPECT_FALSE(store->Get(done)) << "kept past an hour";
  // Six hours in all after creation, the held job is still present and running.
  advance(std::chrono::hours(5));
  store->Cleanup();
  ASSERT_TRUE(store->Get(held)) << "a running job was removed";
  EXPECT_EQ(store->Get(held)->State, "running");
}

TEST_F(MirrorJobs, ShutdownCancelsRunningJobsAndWaitsForThem) {
  // Two held jobs; depending on the worker count the second may still be pending.
  const std::string a = create({"pkg:docker/hold-a@1"});
  const std::string b = create({"pkg:docker/hold-b@1"});
  ASSERT_TRUE(images->entered.WaitFor(kPatience));
  cancelParent();
  store->Wait();
  // At least one run saw its context end; a job that was still pending has no run to cancel.
  EXPECT_GE(images->cancelled.load(), 1);
  // After shutdown no job is left reporting running.
  for (const auto& id : {a, b}) EXPECT_NE(store->Get(id)->State, "running") << id;
}

TEST(MirrorJobJSON, WritesTheJobAsClientsReadIt) {
  // TZ is saved here and restored after serializing, because the job's times are written in local
  // time and the test needs a fixed offset.
  const char* tz = ::getenv("TZ");
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  server::Job fresh{.ID = "ab", .State = "pending", .Progress = {}, .CreatedAt = *base::ParseRFC3339("2026-12-16T10:00:00.250Z"), .Error = {}, .cancel = {}};
  server::Job failed = fresh;
  failed.State = "failed";
  failed.Error = "enumerating packages: boom";
  failed.Progress = mirror::Progress{.Total = 2, .Completed = 0, .Skipped = 1, .Failed = 1, .Bytes = 0,
                                     .Errors = {{"npm", "left", "1.0.0", "not found"}},
                                     .StartedAt = *base::ParseRFC3339("2026-12-16T10:00:01Z"),
                                     .Phase = "complete"};
  // Both jobs are serialized before TZ is restored, while the fixed offset still applies.
  const std::string a = boost::json::serialize(server::jobJSON(fresh));
  const std::string b = boost::json::serialize(server::jobJSON(failed));
  if (tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  // A fresh job leaves out errors, started_at and error altogether rather than writing them empty;
  // fractional seconds lose trailing zeros, .250 becoming .25.
  EXPECT_EQ(a,
            R"({"id":"ab","state":"pending","progress":{"total":0,"completed":0,"skipped":0,"failed":0,"bytes":0,)"
            R"("phase":""},"created_at":"2026-12-16T15:30:00.25+05:30"})");
  EXPECT_EQ(b,
            R"({"id":"ab","state":"failed","progress":{"total":2,"completed":0,"skipped":1,"failed":1,"bytes":0,)"
            R"("errors":[{"ecosystem":"npm","name":"left","version":"1.0.0","error":"not found"}],)"
            R"("started_at":"2026-12-16T15:30:01+05:30","phase":"complete"},)"
            R"("created_at":"2026-12-16T15:30:00.25+05:30","error":"enumerating packages: boom"})");

  // With every member present, the job is written as the API document
  // describes it, member for member.
  auto doc = boost::json::parse(testsupport::slurp(std::string(TW_SOURCE_DIR) + "/docs/openapi.json"));
  auto written = boost::json::parse(b);
  using testsupport::DefinedMembers, testsupport::MemberNames;
  EXPECT_EQ(MemberNames(written), DefinedMembers(doc, "MirrorJob"));
  EXPECT_EQ(MemberNames(written.at("progress")), DefinedMembers(doc, "MirrorProgress"));
  EXPECT_EQ(MemberNames(written.at("progress").at("errors").at(0)), DefinedMembers(doc, "MirrorError"));
}

}  // namespace
