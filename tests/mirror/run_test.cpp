// The run over scripted sources and a scripted image mirrorer: counting,
// the error cap, refusals, failures that escape a route, the worker bound
// and the progress callback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "config/denylist.h"
#include "core/proxy.h"
#include "mirror/mirror.h"

namespace {

using namespace tarnwick;
using mirror::PackageVersion;

// Yields its items in order, then fails when told to.
struct listSource : mirror::Source {
  std::vector<PackageVersion> items;
  base::Error failAfter;
  // Passes each item to yield in order and returns at once with the status of the first yield that
  // fails, so a consumer can stop the walk early. Only when every item has been handed over does a
  // set failAfter become the result. A failing source therefore still delivers all of its items,
  // and the dry-run test relies on that.
  base::Status Enumerate(const base::Context&, const mirror::Yield& yield) override {
    for (const auto& i : items) {
      if (auto st = yield(i); !st) return st;
    }
    if (failAfter) return base::Fail(failAfter);
    return base::Ok();
  }
};

// The item is in the "docker" ecosystem with no qualifiers and no platforms. The version defaults
// to "1".
PackageVersion image(std::string name, std::string version = "1") {
  return PackageVersion{"docker", std::move(name), std::move(version), std::map<std::string, std::string>{}, {}};
}

// Answers by the image name: "fail…" fails, "throw…" throws, "cached…"
// fetches nothing, anything else fetches 10 bytes. Counts how many calls
// are in flight at once.
struct scriptedImages : mirror::ImageMirrorer {
  // These are atomics because Run calls MirrorImage from several worker threads at once.
  std::atomic<int> inFlight{0}, maxInFlight{0}, calls{0};
  base::Duration hold{};
  std::pair<handler::ImageResult, base::Error> MirrorImage(const base::Context&, const handler::ImageRef& ref,
                                                           const std::vector<handler::Platform>&) override {
    ++calls;
    // now is this call's place among the calls in flight. For example, when two calls overlap, the
    // second sees now == 2.
    int now = ++inFlight;
    int seen = maxInFlight.load();
    // compare_exchange_weak reloads seen on failure. The loop therefore ends either once this
    // thread has stored now, or once another thread has recorded a value at least as large. With
    // overlapping calls at 1 and 2, maxInFlight ends at 2 whichever call gets there first.
    while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
    }
    // Holding each call open gives overlapping calls time to show up in maxInFlight. With the zero
    // default, no sleep happens.
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    // The count drops before the outcome is chosen, so the throwing branch below leaves inFlight
    // balanced.
    --inFlight;
    // Either prefix scripts a failure, whether or not the name that reaches here carries
    // "library/". The failure still reports 3 bytes, and Run adds them to its byte total.
    if (ref.Name.starts_with("library/fail") || ref.Name.starts_with("fail")) {
      return {handler::ImageResult{.Fetched = 0, .Bytes = 3, .Warnings = {}}, base::Error::New("upstream said no")};
    }
    // Run must catch this throw and record it as a failed item with a "panic: " prefix, instead of
    // letting it end the run.
    if (ref.Name.find("throw") != std::string::npos) throw std::runtime_error("route blew up");
    // An empty result with no error means nothing was fetched, which Run counts as skipped.
    if (ref.Name.find("cached") != std::string::npos) return {handler::ImageResult{}, {}};
    return {handler::ImageResult{.Fetched = 2, .Bytes = 10, .Warnings = {"odd manifest"}}, {}};
  }
};

// Builds a Mirror whose first three arguments are null, with the given worker count. The scripted
// mirrorer is then assigned to the public Images field after New.
std::shared_ptr<mirror::Mirror> newMirror(int workers, std::shared_ptr<scriptedImages> images) {
  auto m = mirror::Mirror::New(nullptr, nullptr, nullptr, base::Logger(), workers);
  m->Images = std::move(images);
  return m;
}

// Worked numbers for the five items. "a" and "e" complete (2). "cached-c" is skipped (1). "fail-b"
// and "throw-d" fail (2). Bytes are 10 + 10 from the successes plus 3 from fail-b, giving 23. The
// throw and the cached image add nothing.
TEST(MirrorRun, CountsEachOutcomeAndGoesOnPastFailures) {
  auto images = std::make_shared<scriptedImages>();
  auto m = newMirror(4, images);
  listSource src;
  src.items = {image("a"), image("fail-b"), image("cached-c"), image("throw-d"), image("e")};
  auto p = m->Run(base::Context(), src);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Total, 5);
  EXPECT_EQ(p->Completed, 2);
  EXPECT_EQ(p->Skipped, 1);
  EXPECT_EQ(p->Failed, 2);
  // A failing mirrorer's bytes stay counted: they are in the cache.
  EXPECT_EQ(p->Bytes, 23);
  EXPECT_EQ(p->Phase, "complete");
  // Errors are compared as a set because the four workers can finish in any order.
  std::set<std::string> errors;
  for (const auto& e : p->Errors) errors.insert(e.Name + ": " + e.Error);
  EXPECT_EQ(errors, (std::set<std::string>{"fail-b: upstream said no", "throw-d: panic: route blew up"}));
}

// 1001 failing images. Failed counts every one of them, but the Errors list stops at
// kMaxMirrorErrors.
TEST(MirrorRun, KeepsTheFirstThousandErrors) {
  auto m = newMirror(8, std::make_shared<scriptedImages>());
  listSource src;
  for (int i = 0; i < 1001; ++i) src.items.push_back(image("fail-" + std::to_string(i)));
  auto p = m->Run(base::Context(), src);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Failed, 1001);
  EXPECT_EQ(p->Errors.size(), mirror::kMaxMirrorErrors);
}

// Both items are yielded before the source fails, yet the mirrorer is never called. Run therefore
// finishes enumerating before it mirrors anything, and it prefixes the source's error with
// "enumerating packages: ".
TEST(MirrorRun, ASourceErrorMirrorsNothingAndTheDryRunKeepsWhatCameBefore) {
  auto images = std::make_shared<scriptedImages>();
  auto m = newMirror(2, images);
  listSource src;
  src.items = {image("a"), image("b")};
  src.failAfter = base::Error::New("index unreadable");
  auto p = m->Run(base::Context(), src);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "enumerating packages: index unreadable");
  EXPECT_EQ(images->calls.load(), 0);
  // The dry run returns the source's error unprefixed, together with every item gathered before
  // the failure.
  auto [items, err] = m->RunDryRun(base::Context(), src);
  EXPECT_EQ(err.Message(), "index unreadable");
  EXPECT_EQ(items, src.items);
}

TEST(MirrorRun, NeverMoreThanTheWorkerCountInFlight) {
  struct Case {
    int workers, want;
  };
  // Three workers may run up to three calls at once. A worker count of zero or a negative count
  // falls back to a single worker, so no two calls ever overlap.
  for (Case c : {Case{3, 3}, Case{0, 1}, Case{-2, 1}}) {
    auto images = std::make_shared<scriptedImages>();
    images->hold = std::chrono::milliseconds(2);
    auto m = newMirror(c.workers, images);
    listSource src;
    // 24 items, each held for 2 ms, give the pool enough overlapping calls for maxInFlight to rise
    // above 1 when more than one worker is allowed.
    for (int i = 0; i < 24; ++i) src.items.push_back(image("x" + std::to_string(i)));
    auto p = m->Run(base::Context(), src);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Completed, 24) << c.workers;
    EXPECT_LE(images->maxInFlight.load(), c.want) << c.workers;
    // The side-by-side check applies only where more than one worker is allowed. With one worker,
    // a maximum of 1 is the expected result.
    if (c.want > 1) {
      EXPECT_GT(images->maxInFlight.load(), 1) << "the pool never ran items side by side";
    }
  }
}

// With RefusePackages set, the pypi item fails with exactly that text. The docker image still
// completes. The brew item fails with its own message, which gives Completed 1 and Failed 2.
TEST(MirrorRun, RefusesPackagesButNotImagesOrBottles) {
  auto images = std::make_shared<scriptedImages>();
  auto m = newMirror(1, images);
  m->RefusePackages = "not here";
  listSource src;
  src.items = {PackageVersion{"pypi", "requests", "2.0", {}, {}}, image("a"),
               PackageVersion{"brew", "wget", "1.0", {}, {}}};
  auto p = m->Run(base::Context(), src);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Completed, 1);
  EXPECT_EQ(p->Failed, 2);
  ASSERT_EQ(p->Errors.size(), 2u);
  for (const auto& e : p->Errors) {
    if (e.Ecosystem == "pypi") {
      EXPECT_EQ(e.Error, "not here");
    }
    // The bottle route has its own check; the refusal row never sees it.
    if (e.Ecosystem == "brew") {
      EXPECT_EQ(e.Error, "mirroring Homebrew bottles isn't available here");
    }
  }
}

// Runs with n = 0 and n = 40. Even with no items, Run reports at least a start and an end. The
// first report has phase "downloading" with Total n, and the last has phase "complete" with
// Completed n.
TEST(MirrorRun, ProgressAtStartAndEndFromAnyThread) {
  for (int n : {0, 40}) {
    auto images = std::make_shared<scriptedImages>();
    auto m = newMirror(4, images);
    listSource src;
    for (int i = 0; i < n; ++i) src.items.push_back(image("x" + std::to_string(i)));
    std::mutex mu;
    std::vector<mirror::Progress> seen;
    // The callback may run on worker threads, so every append to seen takes the mutex.
    auto p = m->Run(base::Context(), src, [&](mirror::Progress pr) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(pr));
    });
    ASSERT_TRUE(p);
    std::lock_guard lock(mu);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front().Phase, "downloading");
    EXPECT_EQ(seen.front().Total, n);
    EXPECT_EQ(seen.back().Phase, "complete");
    EXPECT_EQ(seen.back().Completed, n);
    EXPECT_EQ(p->Completed, n);
  }
}

// The policy names only alpine 3.20, and it is attached to the proxy given to Mirror::New. Only
// 3.21 reaches the mirrorer, so calls is 1. The denied version appears as an error that quotes the
// matching purl.
TEST(MirrorImages, DeniedImagesNeverReachTheMirrorer) {
  auto images = std::make_shared<scriptedImages>();
  auto proxy = std::make_shared<handler::Proxy>();
  auto policy = denylist::Policy::New({"pkg:docker/library/alpine@3.20"});
  ASSERT_TRUE(policy) << policy.error().Message();
  proxy->Denylist = std::make_shared<const denylist::Policy>(std::move(*policy));
  auto m = mirror::Mirror::New(proxy, nullptr, nullptr, base::Logger(), 1);
  m->Images = images;
  listSource src;
  src.items = {image("library/alpine", "3.20"), image("library/alpine", "3.21")};
  auto p = m->Run(base::Context(), src);
  ASSERT_TRUE(p);
  EXPECT_EQ(images->calls.load(), 1);
  ASSERT_EQ(p->Errors.size(), 1u);
  EXPECT_EQ(p->Errors[0].Error, "package version blocked by denylist: pkg:docker/library/alpine@3.20");
}

// All three routes end in Images. The docker image, the oci item (which has the repository_url it
// needs), and the brew item (resolved through the stub below) each fail with the UnavailableImages
// reason.
TEST(MirrorImages, UnavailableImagesFailsEveryImageWithItsReason) {
  auto m = mirror::Mirror::New(nullptr, nullptr, nullptr, base::Logger(), 2);
  m->Images = std::make_shared<mirror::UnavailableImages>("scanning is on");
  struct bottles : mirror::BottleResolver {
    base::Result<handler::ImageRef> BottleImage(const base::Context&, std::string_view name,
                                                std::string_view version) override {
      // The stub maps a bottle to an image with an empty registry, a fixed repository prefix, and
      // the version as its only reference.
      return handler::ImageRef{"", "homebrew/core/" + std::string(name), {std::string(version)}};
    }
  };
  m->Bottles = std::make_shared<bottles>();
  listSource src;
  src.items = {image("a"), PackageVersion{"oci", "b", "1", std::map<std::string, std::string>{{"repository_url", "r.example/b"}}, {}},
               PackageVersion{"brew", "wget", "1.0", {}, {}}};
  auto p = m->Run(base::Context(), src);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Failed, 3);
  for (const auto& e : p->Errors) EXPECT_EQ(e.Error, "scanning is on") << e.Ecosystem;
}

// Examples from the cases below. A first segment with a dot, a port, or "localhost" becomes the
// registry. A repository_url loses its scheme and trailing slash, and its path prefixes a docker
// name, giving "team/app". For oci, the URL's path replaces the name, so "x/y" is used instead of
// "app". A tag qualifier adds a reference only when it differs from the version. Explicit
// platforms override the arch qualifier. An empty version yields no references.
TEST(ImageRef, ReadsRegistryNameReferencesAndPlatforms) {
  using Q = std::map<std::string, std::string>;
  struct Case {
    std::string eco, name, version;
    Q q;
    std::vector<std::string> platforms;
    std::string registry, repo;
    std::vector<std::string> refs;
    size_t nplatforms;
    std::string err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"docker", "library/alpine", "3.20", {}, {}, "", "library/alpine", {"3.20"}, 0, ""},
           {"docker", "ghcr.io/o/app", "1", {}, {}, "ghcr.io", "o/app", {"1"}, 0, ""},
           {"docker", "registry:5000/app", "", {}, {}, "registry:5000", "app", {}, 0, ""},
           {"docker", "localhost/app", "1", {}, {}, "localhost", "app", {"1"}, 0, ""},
           {"docker", "app", "1", Q{{"repository_url", "https://r.example/team/"}}, {}, "r.example", "team/app", {"1"}, 0, ""},
           {"oci", "app", "1", {}, {}, "", "", {}, 0, "pkg:oci needs a repository_url qualifier"},
           {"oci", "app", "1", Q{{"repository_url", "r.example/x/y"}, {"tag", "1"}}, {}, "r.example", "x/y", {"1"}, 0, ""},
           {"oci", "app", "sha256:ab", Q{{"repository_url", "http://r.example"}, {"tag", "v2"}, {"arch", "arm64"}}, {},
            "r.example", "app", {"sha256:ab", "v2"}, 1, ""},
           {"oci", "app", "1", Q{{"repository_url", "r.example"}, {"arch", "arm64"}}, {"linux/amd64, linux/arm/v7"},
            "r.example", "app", {"1"}, 2, ""},
           {"docker", "app", "1", {}, {"linux"}, "", "", {}, 0, "invalid platform \"linux\", want os/architecture[/variant]"},
       }) {
    // Fields are, in order: ecosystem, name, version, qualifiers, platforms.
    PackageVersion item{c.eco, c.name, c.version, c.q, c.platforms};
    // The result pairs the image reference with its list of platforms.
    auto got = mirror::imageRef(item);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->first.Registry, c.registry) << c.eco << " " << c.name;
    EXPECT_EQ(got->first.Name, c.repo) << c.eco << " " << c.name;
    EXPECT_EQ(got->first.References, c.refs) << c.eco << " " << c.name;
    EXPECT_EQ(got->second.size(), c.nplatforms) << c.eco << " " << c.name;
  }
}

}  // namespace
