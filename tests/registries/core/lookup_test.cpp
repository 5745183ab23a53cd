/*
 * Tests how the latest version is chosen, how FetchLatestVersion falls back when either the
 * package or the listing lookup fails, and how a version is resolved from a package URL. It also
 * tests the parallel bulk fetchers and ParallelMap. The scripted class is an in-memory Registry
 * whose answers a test assigns directly; it counts calls to FetchVersions. A fake HTTP registry
 * that can hold answers lets the bulk test prove how many lookups run at once.
 */
#include "registries/core/lookup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/time.h"
#include "registries/core/parallel.h"
#include "support/fake_registry.h"

namespace tarnwick::core {
namespace {

// The result is dereferenced without a check, so every literal passed in must be valid RFC 3339.
base::Time at(std::string_view rfc3339) { return *base::ParseRFC3339(rfc3339); }

// An empty when leaves PublishedAt at its default, which the cases treat as undated.
Version v(std::string number, std::string_view when = {}, std::string status = {}) {
  Version out;
  out.Number = std::move(number);
  if (!when.empty()) out.PublishedAt = at(when);
  out.Status = std::move(status);
  return out;
}

TEST(SelectLatestVersion, PrefersTheRegistryMarkThenTimeThenNumber) {
  struct Case {
    std::string_view what;
    std::vector<Version> versions;
    std::string_view scheme, preferred;
    // nullopt means no version qualifies. wantStatus checks that the chosen entry's status is
    // carried through unchanged.
    std::optional<std::string> want;
    std::string_view wantStatus = "";
  };
  // The order these rows pin down runs as follows. First comes a preferred number, matched under
  // the scheme so maven "1.0" finds "1.0.0" and returns that entry even when yanked; an unlisted
  // preferred comes back bare. Otherwise, versions with any status or no number are dropped. The
  // latest date then wins, ties go to the higher number, undated versions count only when nothing
  // is dated, and equal numbers keep the first.
  const std::vector<Case> cases = {
      {"preferred matches a listed spelling, status and all", {v("0.9"), v("1.0.0", "", "yanked")}, "maven", "1.0",
       "1.0.0", "yanked"},
      {"preferred not listed", {v("1.0.0")}, "npm", "3.0.0", "3.0.0"},
      {"yanked newest is never chosen", {v("1.0.0"), v("2.0.0", "", "yanked")}, "npm", "", "1.0.0"},
      {"deprecated dated newest neither",
       {v("1.0.0", "2020-01-01T00:00:00Z"), v("2.0.0", "2021-01-01T00:00:00Z", "deprecated")}, "npm", "", "1.0.0"},
      {"every version has a status", {v("1.0.0", "", "yanked"), v("2.0.0", "", "retracted")}, "npm", "", std::nullopt},
      {"empty list", {}, "npm", "", std::nullopt},
      {"later time beats higher number",
       {v("2.0.0", "2020-05-01T00:00:00Z"), v("1.5.0", "2021-05-01T00:00:00Z")}, "npm", "", "1.5.0"},
      {"same time: higher number", {v("1.0.0", "2021-05-01T00:00:00Z"), v("1.1.0", "2021-05-01T00:00:00Z")}, "npm", "",
       "1.1.0"},
      {"undated loses to dated (before)", {v("9.9.9"), v("1.0.0", "2019-01-01T00:00:00Z")}, "npm", "", "1.0.0"},
      {"undated loses to dated (after)", {v("1.0.0", "2019-01-01T00:00:00Z"), v("9.9.9")}, "npm", "", "1.0.0"},
      {"nothing dated: highest under the scheme", {v("1.10.0"), v("1.9.0"), v("1.2.0")}, "npm", "", "1.10.0"},
      {"nothing dated: equal numbers keep the first", {v("1.0"), v("1.0.0")}, "maven", "", "1.0"},
      {"no number is no candidate", {v(""), v("0.1.0")}, "npm", "", "0.1.0"},
  };
  for (const Case& c : cases) {
    auto got = SelectLatestVersion(c.versions, c.scheme, c.preferred);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->Number, *c.want) << c.what;
    EXPECT_EQ(got->Status, c.wantStatus) << c.what;
  }
}

// A registry whose answers a test sets; it counts what it was asked.
class scripted final : public Registry, public URLBuilder {
 public:
  // Both default to successful empty results; tests overwrite them to script failures or listings.
  base::Result<std::optional<Package>> pkg = std::optional<Package>{};
  base::Result<std::vector<Version>> versions = std::vector<Version>{};
  // Mutable and atomic so that const FetchVersions can count calls. In the registered test
  // ecosystem below, the same field counts clients built instead.
  mutable std::atomic<int> listings{0};

  std::string Ecosystem() const override { return "npm"; }
  base::Result<std::vector<Dependency>> FetchDependencies(const base::Context&, std::string_view,
                                                          std::string_view) const override {
    return std::vector<Dependency>{};
  }
  base::Result<std::vector<Maintainer>> FetchMaintainers(const base::Context&, std::string_view) const override {
    return std::vector<Maintainer>{};
  }
  base::Result<std::optional<Package>> FetchPackage(const base::Context&, std::string_view) const override { return pkg; }
  base::Result<std::vector<Version>> FetchVersions(const base::Context&, std::string_view) const override {
    ++listings;
    return versions;
  }
  const URLBuilder& URLs() const override { return *this; }
  std::string Documentation(std::string_view, std::string_view) const override { return {}; }
  std::string Download(std::string_view, std::string_view) const override { return {}; }
  std::string PURL(std::string_view, std::string_view) const override { return {}; }
  std::string Registry(std::string_view, std::string_view) const override { return {}; }
};

TEST(FetchLatestVersion, FallsBackOnEitherSide) {
  const base::Error down = base::Error::New("registry down");
  scripted r;
  // The package fails: the listing decides alone.
  r.pkg = base::Fail(down);
  // With the package lookup failing and nothing dated, the listing's higher number, 2.0.0, wins.
  r.versions = std::vector<Version>{v("1.0.0"), v("2.0.0")};
  auto got = FetchLatestVersion({}, r, "x");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Number, "2.0.0");

  // The registry's mark wins over the listing's order.
  r.pkg = std::optional<Package>(Package{.LatestVersion = "1.0.0"});
  got = FetchLatestVersion({}, r, "x");
  ASSERT_TRUE(got && *got);
  // The mark is taken even though the listing holds the higher 2.0.0.
  EXPECT_EQ((*got)->Number, "1.0.0");

  // The listing fails: the mark alone is enough.
  r.versions = base::Fail(down);
  got = FetchLatestVersion({}, r, "x");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Number, "1.0.0");
  // The version is built from the mark alone, so it carries no listing data such as metadata.
  EXPECT_TRUE((*got)->Metadata.empty());

  // Neither: the listing's failure.
  r.pkg = std::optional<Package>(Package{});
  got = FetchLatestVersion({}, r, "x");
  ASSERT_FALSE(got);
  // With no mark and a failed listing, the listing's own error object is returned, not a wrapped
  // copy.
  EXPECT_TRUE(got.error().SameAs(down));
}

// A test ecosystem that can only list versions, registered once.
std::shared_ptr<scripted> listingOnly() {
  // A function-local static, so the registration runs once per process however many tests call
  // this. The factory copies the template's versions into each new client and bumps the template's
  // listings, so that counter counts clients built.
  static auto s = [] {
    auto r = std::make_shared<scripted>();
    r->versions = std::vector<Version>{v("1.0.0"), v("1.0.0-rc.1")};
    Register({"listonly", "https://listonly.example",
              [r](std::string, std::shared_ptr<const client::Client>) -> std::unique_ptr<Registry> {
                auto c = std::make_unique<scripted>();
                c->versions = r->versions;
                r->listings++;
                return c;
              }});
    return r;
  }();
  return s;
}

TEST(FetchVersionFromPURL, ListsWhenTheClientCannotAskForOne) {
  auto s = listingOnly();
  // The exact version is found by scanning the listing, since scripted has no per-version lookup.
  auto got = FetchVersionFromPURL({}, "pkg:listonly/tool@1.0.0-rc.1", nullptr);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Number, "1.0.0-rc.1");

  auto missing = FetchVersionFromPURL({}, "pkg:listonly/ns/tool@2.0.0", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  // The PURL namespace and name are joined with "/" in the error message.
  EXPECT_EQ(missing.error().Message(), "listonly: package ns/tool version 2.0.0 not found");

  const int built = s->listings;
  auto bare = FetchVersionFromPURL({}, "pkg:listonly/tool", nullptr);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), "PURL has no version: pkg:listonly/tool");
  // The version check comes before the factory, so the build counter must not move.
  EXPECT_EQ(s->listings, built) << "no client is built for a package URL without a version";

  EXPECT_FALSE(FetchVersionFromPURL({}, "not a purl", nullptr));
  auto unknown = FetchVersionFromPURL({}, "pkg:nosuchtype/x@1", nullptr);
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().Message(), testing::StartsWith("unknown ecosystem \"nosuchtype\""));
}

// A minimal npm packument with an id, a latest dist-tag and one version entry. The doubled braces
// are fmt's escape for literal braces.
std::string packument(std::string_view name, std::string_view latest) {
  return fmt::format(R"({{"_id":"{0}","dist-tags":{{"latest":"{1}"}},"versions":{{"{1}":{{"version":"{1}"}}}}}})", name,
                     latest);
}

TEST(BulkFetch, BoundsTheLookupsInFlight) {
  testsupport::FakeRegistry reg;
  std::vector<std::string> purls;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "p" + std::to_string(i);
    // Every name ending in 3 (p3, p13 … p93) is never served, so 10 of the 100 lookups fail.
    if (i % 10 != 3) reg.Put("/" + name, packument(name, "1." + std::to_string(i) + ".0"));
    // The repository_url qualifier sends each npm lookup to the fake rather than the public
    // registry.
    purls.push_back("pkg:npm/" + name + "?repository_url=" + reg.URL());
  }
  reg.Hold();
  std::map<std::string, Package> got;
  std::thread t([&] { got = BulkFetchPackagesWithConcurrency({}, purls, nullptr, 15); });
  // Hold keeps requests open. Reaching 15 held requests shows that the bound is used in full, and
  // MaxInFlight afterwards shows it was never passed.
  ASSERT_TRUE(reg.WaitHeld(15));
  reg.Release();
  // The thread is joined before got is read, because the lambda writes it by reference.
  t.join();
  EXPECT_EQ(reg.MaxInFlight(), 15);
  EXPECT_EQ(got.size(), 90u);
  EXPECT_FALSE(got.contains(purls[3])) << "a failed lookup leaves its key out";
  ASSERT_TRUE(got.contains(purls[42]));
  EXPECT_EQ(got[purls[42]].LatestVersion, "1.42.0");

  auto latest = BulkFetchLatestVersionsWithConcurrency({}, purls, nullptr, 4);
  EXPECT_EQ(latest.size(), 90u);
  // The same fixtures serve the latest-version path: p7's packument marks 1.7.0 as latest.
  EXPECT_EQ(latest[purls[7]].Number, "1.7.0");
}

TEST(BulkFetch, ACancelledContextLooksNothingUp) {
  testsupport::FakeRegistry reg;
  reg.Put("/p", packument("p", "1.0.0"));
  std::vector<std::string> purls(20, "pkg:npm/p?repository_url=" + reg.URL());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  // Cancellation is seen before any work starts, so the result is empty and no request reaches the
  // fake.
  EXPECT_TRUE(BulkFetchPackagesWithConcurrency(ctx, purls, nullptr, 15).empty());
  EXPECT_TRUE(reg.Requests().empty());
}

TEST(ParallelMap, KeepsFoundResultsAndAtLeastOneWorker) {
  std::atomic<int> running{0}, most{0};
  std::vector<std::string> keys{"a", "b", "miss", "fail", "c", "a"};
  auto fn = [&](const base::Context&, const std::string& k) -> base::Result<std::optional<std::string>> {
    int now = ++running;
    // Records the peak of running. On failure, compare_exchange_weak reloads m, and the loop stops
    // once m is at least now.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    --running;
    if (k == "miss") return std::optional<std::string>{};
    if (k == "fail") return base::Fail("lookup failed");
    // A miss (an empty optional) and a failure both leave their key out, and the duplicate "a"
    // yields one entry.
    return std::optional<std::string>(k + "!");
  };
  for (int concurrency : {0, -3}) {
    most = 0;
    auto got = ParallelMap<std::string>({}, keys, concurrency, fn);
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "a!"}, {"b", "b!"}, {"c", "c!"}})) << concurrency;
    // A worker count of zero or below is raised to one, so calls never overlap and the peak stays
    // at 1.
    EXPECT_EQ(most, 1) << concurrency;
  }
  EXPECT_TRUE(ParallelMap<std::string>({}, {}, 4, fn).empty());
}

}  // namespace
}  // namespace tarnwick::core
