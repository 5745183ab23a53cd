// The Helm handler over a real database, file storage and a loopback chart
// repository that serves its index.yaml and archives as static hosting
// does (ETags, 304, gzip on request), with archives of absolute URLs sent
// through a redirect to a file host. The requests replay what helm sends:
// the index, then each chart URL the rewritten index names.
#include "handlers/helm/handler.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/time.h"
#include "core/metadata/metadata_fixture.h"
#include "core/policy/package_routes.h"
#include "handlers/helm/index.h"
#include "identity/purl/ecosystem.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// publish builds both the index entry and the archive bytes from these fields.
struct release {
  std::string chart, version;
  std::string created;  // empty: no "created"
  std::string url;      // as the index writes it; empty: "<chart>-<version>.tgz"
};

class HelmHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    // Redirects must be followed, since archives under /dl/ answer with 302 to cdn_.
    followRedirects();
    // The first matching route answers.
    up_.Route("GET", "/down/index.yaml", testsupport::Reply{.status = 500, .body = "boom"});
    // An archive at an absolute URL is reached through this hop. The same raw path is sent on to
    // cdn_, which serves the same files_.
    up_.Route("GET", "/dl/*", [this](net::ResponseWriter& w, net::Request& r) {
      w.Header().Set("Location", cdn_.URL() + r.RawPath);
      w.WriteHeader(302);
    });
    // This catch-all comes after the specific routes, so those answer first.
    up_.Route("GET", "/*", files_.Handler());
    cdn_.Route("GET", "/*", files_.Handler());
    rebuild({{"stable", up_.URL() + "/stable/"}});
  }

  void rebuild(std::map<std::string, std::string> repos) {
    repos_ = std::move(repos);
    handler_ = NewHelmHandler(proxy_, "http://proxy.test/", repos_);
    routes_ = handler_->Routes();
  }

  Recorder send(std::string path) { return testing::serveEscaped(routes_, std::move(path)); }

  // This uses the fixture clock, so a later advance ages each release.
  std::string ago(base::Duration d) const { return base::FormatRFC3339(now() - d); }

  // The bytes differ per chart and version, so each release has its own digest.
  static std::string archive(const release& r) { return "\x1f\x8b chart archive " + r.chart + " " + r.version; }

  // Publishes an index of the releases (their archives stored beside it,
  // or under /dl/ for an absolute URL) under /stable/.
  void publish(const std::vector<release>& releases, std::string_view repo = "stable") {
    // Releases are grouped by chart in the map's sorted order, each led by a "# chart version"
    // comment that the tests look for after the rewrite. An absolute URL stores its archive under
    // its /dl/ path, so only the redirect reaches it; a relative one goes under /<repo>/.
    std::map<std::string, std::string> charts;
    for (const release& r : releases) {
      std::string url = r.url.empty() ? r.chart + "-" + r.version + ".tgz" : r.url;
      std::string& entry = charts[r.chart];
      entry += "    # " + r.chart + " " + r.version + "\n    - name: " + r.chart + "\n      version: " + r.version +
               "\n      digest: " + base::SHA256Hex(archive(r)) + "\n";
      if (!r.created.empty()) entry += "      created: \"" + r.created + "\"\n";
      entry += "      urls:\n        - " + url + "\n";
      if (url.starts_with("http")) {
        files_.Put(url.substr(url.find("/dl/")), archive(r), "application/octet-stream");
      } else {
        files_.Put("/" + std::string(repo) + "/" + url, archive(r), "application/octet-stream");
      }
    }
    std::string index = "apiVersion: v1\nentries:\n";
    for (const auto& [chart, body] : charts) index += "  " + chart + ":\n" + body;
    index += "generated: \"2024-01-01T00:00:00Z\"\n";
    files_.Put("/" + std::string(repo) + "/index.yaml", index, "application/x-yaml");
  }

  // Every chart URL of an index body.
  static std::vector<std::string> chartURLs(std::string_view body) {
    std::vector<std::string> out;
    helmIndexVisitor v;
    // Collects each release's URLs in the order walkHelmIndex visits them.
    v.chart = [&](helmIndexChart& c) -> base::Status {
      for (const helmIndexRelease& r : c.releases) {
        for (const helmURLScalar& u : r.urls) out.push_back(u.text);
      }
      return base::Ok();
    };
    auto st = walkHelmIndex(body, v);
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }

  // The chart route of a URL in a rewritten index.
  static std::string route(std::string_view url) {
    // A rewritten URL is the handler base plus "helm" plus the route, so stripping this prefix
    // leaves a path the routes answer.
    constexpr std::string_view prefix = "http://proxy.test/helm";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    return std::string(url.substr(prefix.size()));
  }

  // The chart route is keyed by digest and names the file <chart>-<version>.tgz whatever the
  // upstream URL, so "charts/nginx-1.1.0.tgz" still maps to "nginx-1.1.0.tgz".
  std::string chartPath(const release& r) const {
    return "/stable/charts/" + base::SHA256Hex(archive(r)) + "/" + r.chart + "-" + r.version + ".tgz";
  }

  // Counts every request, index or archive, that the catch-all on up_ answered; an unchanged count
  // means nothing was fetched there.
  int indexFetches() const { return up_.Hits("GET", "/*"); }

  testsupport::RegistryFiles files_;
  testsupport::Upstream cdn_;
  std::map<std::string, std::string> repos_;
  std::shared_ptr<HelmHandler> handler_;
  net::Handler routes_;
};

// The three releases cover a default relative URL, a URL in a subdirectory, and an absolute URL
// through the /dl/ redirect. Each rewritten URL points at chartPath in publish order, and each
// archive's ETag holds its digest.
TEST_P(HelmHandlerTest, HelmInstallFlowThroughTheProxy) {
  const std::vector<release> rels = {
      {"nginx", "1.0.0", ago(base::Hour * 24 * 30), ""},
      {"nginx", "1.1.0", "", "charts/nginx-1.1.0.tgz"},
      {"redis", "7.0.0", "", up_.URL() + "/dl/redis-7.0.0.tgz"},
  };
  publish(rels);

  Recorder index = send("/stable/index.yaml");
  ASSERT_EQ(index.code, 200) << index.body;
  EXPECT_EQ(index.hdr.Get("Content-Type"), "application/x-yaml");
  EXPECT_NE(index.body.find("generated: \"2024-01-01T00:00:00Z\""), std::string::npos);
  EXPECT_NE(index.body.find("    # nginx 1.1.0\n"), std::string::npos) << index.body;
  const std::vector<std::string> urls = chartURLs(index.body);
  std::vector<std::string> want;
  for (const release& r : rels) want.push_back("http://proxy.test/helm" + chartPath(r));
  EXPECT_EQ(urls, want);

  for (size_t i = 0; i < urls.size(); ++i) {
    Recorder chart = send(route(urls[i]));
    ASSERT_EQ(chart.code, 200) << urls[i] << ": " << chart.body;
    EXPECT_EQ(chart.body, archive(rels[i]));
    EXPECT_NE(chart.hdr.Get("ETag").find(base::SHA256Hex(archive(rels[i]))), std::string::npos);
  }

  // A cached chart is served without the index, even after its release
  // left the repository.
  files_.Remove("/stable/index.yaml");
  advance(base::Hour);
  // With the index gone and an hour passed, an unchanged count shows the chart came from the cache
  // without fetching the index.
  const int before = indexFetches();
  Recorder again = send(route(urls[0]));
  EXPECT_EQ(again.code, 200);
  EXPECT_EQ(again.body, archive(rels[0]));
  EXPECT_EQ(indexFetches(), before);

  // A digest written with an upper-case prefix and digits names the same chart.
  std::string upper = base::SHA256Hex(archive(rels[0]));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Recorder byUpper = send("/stable/charts/SHA256:" + upper + "/nginx-1.0.0.tgz");
  EXPECT_EQ(byUpper.code, 200);
}

// The second index request is served from the stored rewrite without an upstream hit. Sending its
// ETag back in a conditional request yields 304.
TEST_P(HelmHandlerTest, StoredRewriteIsServedAndAnswersConditionalRequests) {
  publish({{"nginx", "1.0.0", "", ""}});
  Recorder first = send("/stable/index.yaml");
  ASSERT_EQ(first.code, 200);
  const int fetched = indexFetches();
  Recorder second = send("/stable/index.yaml");
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(indexFetches(), fetched);
  Recorder cond = testing::serveEscaped(routes_, "/stable/index.yaml", {{"If-None-Match", first.hdr.Get("ETag")}});
  EXPECT_EQ(cond.code, 304);
}

// With a 24-hour cooldown, the 30-day-old release is listed, the one a minute short of a day is
// withheld, and the undated one is listed. A chart whose releases are all withheld keeps its entry
// and comment with an empty list "[]".
TEST_P(HelmHandlerTest, CooldownWithholdsReleasesUntilTheyAreOldEnough) {
  coolDown(base::Hour * 24);
  const release old{"nginx", "1.0.0", ago(base::Hour * 24 * 30), ""};
  const release young{"nginx", "2.0.0", ago(base::Hour * 24 - base::Minute), ""};
  const release undated{"nginx", "3.0.0", "", ""};
  const release allYoung{"fresh", "0.1.0", ago(base::Hour), ""};
  publish({old, young, undated, allYoung});

  Recorder index = send("/stable/index.yaml");
  ASSERT_EQ(index.code, 200) << index.body;
  EXPECT_EQ(chartURLs(index.body), (std::vector<std::string>{"http://proxy.test/helm" + chartPath(old),
                                                              "http://proxy.test/helm" + chartPath(undated)}));
  EXPECT_NE(index.body.find("  fresh:\n    # fresh 0.1.0\n    []\n"), std::string::npos) << index.body;
  // The withheld archive cannot be fetched by its route either.
  Recorder withheld = send(chartPath(young));
  // This is the same generic 404 as an unknown route.
  EXPECT_EQ(withheld.code, 404);
  EXPECT_EQ(withheld.body, "404 page not found\n");
  EXPECT_EQ(send(chartPath(undated)).code, 200);

  // Within the metadata TTL the stored rewrite still withholds it; once the
  // release is a day old the rewrite has expired and lists it.
  advance(base::Second * 30);
  EXPECT_EQ(send("/stable/index.yaml").body, index.body);
  advance(base::Minute);
  Recorder later = send("/stable/index.yaml");
  EXPECT_EQ(chartURLs(later.body).size(), 3u) << later.body;
  EXPECT_EQ(send(chartPath(young)).code, 200);
}

// Unknown repositories get the generic 404. A digest of 63 hex digits, a "sha512:" prefix, or a
// file name that decodes to ".." or holds a slash gets 400. A listed digest with another file
// name, or an unlisted digest, gets 404.
TEST_P(HelmHandlerTest, ChartRequestsThatAreRefused) {
  const release r{"nginx", "1.0.0", "", ""};
  publish({r});
  const std::string digest = base::SHA256Hex(archive(r));
  struct row {
    std::string path;
    int code;
    std::string body;
  };
  const std::vector<row> rows = {
      {"/other/index.yaml", 404, "404 page not found\n"},
      {"/other/charts/" + digest + "/nginx-1.0.0.tgz", 404, "404 page not found\n"},
      {"/stable/charts/" + digest.substr(1) + "/nginx-1.0.0.tgz", 400, "invalid chart request\n"},
      {"/stable/charts/sha512:" + digest + "/nginx-1.0.0.tgz", 400, "invalid chart request\n"},
      {"/stable/charts/" + digest + "/%2E%2E", 400, "invalid chart request\n"},
      {"/stable/charts/" + digest + "/a%2Fb.tgz", 400, "invalid chart request\n"},
      // Listed digest, another file name; a file name under another digest.
      {"/stable/charts/" + digest + "/redis-1.0.0.tgz", 404, "404 page not found\n"},
      {"/stable/charts/" + std::string(64, 'e') + "/nginx-1.0.0.tgz", 404, "404 page not found\n"},
  };
  for (const row& x : rows) {
    Recorder w = send(x.path);
    EXPECT_EQ(w.code, x.code) << x.path;
    EXPECT_EQ(w.body, x.body) << x.path;
  }
  // None of these refusals reaches the file host.
  EXPECT_EQ(cdn_.Hits("GET", "/*"), 0);
}

// Upstream has no /gone/index.yaml, giving 404, and "down" hits the 500 route, giving 502. "bad"
// lists a chart as a map instead of a list and "empty" has an empty body; both are 502. Chart
// requests fail with the same status.
TEST_P(HelmHandlerTest, IndexFailures) {
  files_.Put("/bad/index.yaml", "entries:\n  nginx: {digest: x}\n", "application/x-yaml");
  files_.Put("/empty/index.yaml", "", "application/x-yaml");
  rebuild({{"gone", up_.URL() + "/gone"},
           {"down", up_.URL() + "/down"},
           {"bad", up_.URL() + "/bad"},
           {"empty", up_.URL() + "/empty"}});
  struct row {
    std::string repo;
    int code;
    std::string body;
  };
  for (const row& x : std::vector<row>{{"gone", 404, "Helm repository not found\n"},
                                       {"down", 502, "failed to fetch Helm repository index\n"},
                                       {"bad", 502, "invalid Helm repository index\n"},
                                       {"empty", 502, "invalid Helm repository index\n"}}) {
    Recorder w = send("/" + x.repo + "/index.yaml");
    EXPECT_EQ(w.code, x.code) << x.repo;
    EXPECT_EQ(w.body, x.body) << x.repo;
    // A chart request needs the same index.
    Recorder c = send("/" + x.repo + "/charts/" + std::string(64, 'a') + "/x-1.tgz");
    EXPECT_EQ(c.code, x.code) << x.repo;
  }
}

// When upstream bytes no longer match the listed digest, the route answers 502 and no cached
// artifact is recorded. Bytes are then stored directly under a digest they do not match. A chart
// request checks that stored copy, answers 502 and clears it, even though no index lists that
// digest.
TEST_P(HelmHandlerTest, ArchivesAreVerifiedAgainstTheirDigest) {
  const release r{"nginx", "1.0.0", "", ""};
  publish({r});
  // Upstream now serves other bytes for the listed digest: nothing is kept.
  files_.Put("/stable/nginx-1.0.0.tgz", "tampered", "application/octet-stream");
  Recorder bad = send(chartPath(r));
  EXPECT_EQ(bad.code, 502) << bad.body;
  auto rec = db_->GetArtifact(purl::MakePURLString("helm", "stable", base::SHA256Hex(archive(r))),
                              "nginx-1.0.0.tgz");
  ASSERT_TRUE(rec);
  EXPECT_FALSE(rec->has_value() && (*rec)->IsCached());

  // A copy stored under a digest it does not have is refused and cleared.
  const std::string other(64, 'f');
  auto stored = proxy_->GetOrFetchArtifactFromURL(base::Context(), "helm", "stable", other, "nginx-1.0.0.tgz",
                                                  up_.URL() + "/stable/nginx-1.0.0.tgz");
  ASSERT_TRUE(stored) << stored.error().Message();
  (void)stored->Reader->Close();
  Recorder mismatch = send("/stable/charts/" + other + "/nginx-1.0.0.tgz");
  EXPECT_EQ(mismatch.code, 502);
  EXPECT_EQ(mismatch.body, "chart digest verification failed\n");
  auto cleared = db_->GetArtifact(purl::MakePURLString("helm", "stable", other), "nginx-1.0.0.tgz");
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->has_value() && (*cleared)->IsCached());
}

// MirrorChart must store the same entry the chart route reads. After mirroring 1.0.0, the index
// and archive are removed and an hour passes, yet the route still serves the archive.
TEST_P(HelmHandlerTest, MirrorChartCachesWhatTheChartRouteServes) {
  coolDown(base::Hour * 24);
  const release kept{"nginx", "1.0.0", ago(base::Hour * 24 * 30), ""};
  const release young{"nginx", "2.0.0", ago(base::Hour), ""};
  publish({kept, young});
  // A second listing of 1.0.0 under another archive is not the one mirrored.
  files_.Put("/stable/index.yaml",
             "entries:\n  nginx:\n"
             "    - {version: 1.0.0, digest: " + base::SHA256Hex(archive(kept)) + ", urls: [nginx-1.0.0.tgz]}\n"
             "    - {version: 1.0.0, digest: " + std::string(64, 'e') + ", urls: [other-1.0.0.tgz]}\n"
             "    - {version: 2.0.0, digest: " + base::SHA256Hex(archive(young)) + ", urls: [nginx-2.0.0.tgz],"
             " created: \"" + young.created + "\"}\n"
             "    - {version: 3.0.0, digest: " + std::string(64, 'a') + ", urls: [oci://ghcr.io/acme/nginx, x-3.tgz]}\n",
             "application/x-yaml");
  rebuild({{"stable", up_.URL() + "/stable"}, {"b-side", up_.URL() + "/gone"}});
  const base::Context ctx;

  auto got = handler_->MirrorChart(ctx, "stable", "nginx", "1.0.0");
  ASSERT_TRUE(got) << got.error().Message();
  (void)got->Reader->Close();
  files_.Remove("/stable/index.yaml");
  files_.Remove("/stable/nginx-1.0.0.tgz");
  advance(base::Hour);
  Recorder served = send(chartPath(kept));
  EXPECT_EQ(served.code, 200);
  EXPECT_EQ(served.body, archive(kept));
}

TEST_P(HelmHandlerTest, MirrorChartErrors) {
  coolDown(base::Hour * 24);
  files_.Put("/stable/index.yaml",
             "entries:\n  nginx:\n"
             "    - {version: 2.0.0, digest: " + std::string(64, 'b') + ", urls: [nginx-2.0.0.tgz],"
             " created: \"" + ago(base::Hour) + "\"}\n"
             "    - {version: 3.0.0, digest: " + std::string(64, 'a') + ", urls: [oci://ghcr.io/acme/nginx, x-3.tgz]}\n",
             "application/x-yaml");
  rebuild({{"stable", up_.URL() + "/stable"}, {"b-side", up_.URL() + "/gone"}});
  const base::Context ctx;
  struct row {
    std::string repo, chart, version, error;
  };
  const std::vector<row> rows = {
      {"nosuch", "nginx", "1.0.0", "unknown Helm repository \"nosuch\": upstream.helm configures b-side, stable"},
      {"stable", "nginx", "2.0.0", "nginx 2.0.0 is in cooldown, so the index doesn't list it"},
      {"stable", "nginx", "3.0.0",
       "nginx 3.0.0 is published as oci://ghcr.io/acme/nginx, which helm pulls through the container registry "
       "routes; mirror it as an image: pkg:oci/nginx@3.0.0?repository_url=ghcr.io/acme/nginx"},
  };
  for (const row& x : rows) {
    auto got = handler_->MirrorChart(ctx, x.repo, x.chart, x.version);
    ASSERT_FALSE(got) << x.version;
    EXPECT_EQ(got.error().Message(), x.error);
  }
  auto missing = handler_->MirrorChart(ctx, "stable", "nginx", "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), errUpstreamNotFound));
  EXPECT_TRUE(missing.error().Message().ends_with(": nginx 9.9.9 is not in the stable index")) << missing.error().Message();
  auto gone = handler_->MirrorChart(ctx, "b-side", "nginx", "1.0.0");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("fetching the b-side index: ")) << gone.error().Message();

  rebuild({});
  EXPECT_EQ(handler_->MirrorChart(ctx, "stable", "nginx", "1.0.0").error().Message(),
            "unknown Helm repository \"stable\": upstream.helm configures none");
}

TW_DIALECTS(HelmHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
