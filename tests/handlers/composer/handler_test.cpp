// The Composer handler over a real database, file storage and a loopback
// repository that answers like the public one: validators and 304s on p2
// files, 404 for packages it does not know, archives with or without a
// declared shasum.
#include "handlers/composer/handler.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/time.h"
#include "base/url.h"
#include "core/artifacts/cache_key.h"
#include "core/hosted/hosted.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "store/database/db.h"
#include "support/temp_dir.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

// Tests build requests by hand and drive the Composer handler's routes against a loopback
// repository, `up_`. `publish` registers p2 documents for acme/widget with a fixed Last-Modified
// and a 304 answer, and its `body_` is read on every request. Tests check that metadata is
// rewritten to point at /composer/files and is cached and revalidated, and that bad paths are
// refused before any fetch. They also cover cooling versions being withheld, archives checked
// against a declared shasum, branch archives fetched by commit, pushed hosted versions merged with
// or standing apart from the repository, and search relayed with its query.
class ComposerHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    // A rewrite cache is needed for the second metadata request to be served without a full
    // refetch.
    proxy_->SetMetadataRewriteCacheSize(1 << 20);
    // Both upstream arguments point at `up_`, one with a doubled trailing slash; the root
    // document's notify-batch still comes out as `up_.URL()` + "/downloads/".
    handler_ = NewComposerHandlerWithUpstreams(proxy_, "http://proxy.test/", up_.URL() + "/", up_.URL() + "//");
    routes_ = handler_->Routes();
  }

  // Unlike `serveEscaped`, this keeps a query string: for "/search.json?q=widget&type=library"
  // Path is "/search.json" and RawQuery is "q=widget&type=library". Path is the unescaped form and
  // RawPath the raw one.
  Recorder get(std::string_view target, std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    std::string_view path = target, query;
    if (size_t q = target.find('?'); q != std::string_view::npos) {
      path = target.substr(0, q);
      query = target.substr(q + 1);
    }
    net::Request r = testing::makeRequest("GET", headers);
    auto decoded = base::PathUnescape(path);
    // If unescaping fails (a malformed escape), the raw path is used as Path so the handler still
    // sees the request and can refuse it.
    r.Path = decoded ? *decoded : std::string(path);
    r.RawPath = std::string(path);
    r.RawQuery = std::string(query);
    r.RequestURI = std::string(target);
    Recorder w;
    routes_(w, r);
    return w;
  }

  // Upstream archive URLs live under /dists/ on `up_`; the rewrite must replace them with proxy
  // links.
  std::string archive(std::string_view name) const { return up_.URL() + "/dists/" + std::string(name); }

  // acme/widget: 1.0.0 a month old with a declared shasum, 1.1.0 an hour
  // old without one, minified as the repository sends it, served with
  // Last-Modified and answered 304 to If-Modified-Since.
  void publish(std::string_view shasum10) {
    // 1.0.0 is 30 days old and 1.1.0 one hour old, so a 24-hour cool-down hides only 1.1.0.
    const std::string old = base::FormatRFC3339(now() - base::Hour * 24 * 30);
    const std::string recent = base::FormatRFC3339(now() - base::Hour);
    // Minified, so 1.1.0 comes first in full and 1.0.0 lists only what differs, inheriting name
    // and require. Only 1.0.0 gets the shasum passed in.
    body_ = R"({"minified":"composer/2.0","packages":{"acme/widget":[)"
            R"({"name":"acme/widget","version":"1.1.0","time":")" + recent + R"(","dist":{"type":"zip","url":")" +
            archive("w-110.zip") + R"(","reference":"r110","shasum":""},"require":{"php":">=8.1"}},)"
            R"({"version":"1.0.0","time":")" + old + R"(","dist":{"type":"zip","url":")" + archive("w-100.zip") +
            R"(","reference":"r100","shasum":")" + std::string(shasum10) + R"("}}]}})";
    const std::string lastModified = "Mon, 13 Nov 2023 00:00:00 GMT";
    // Captures `this`, so a later `publish` can change `body_`. A matching If-Modified-Since gets
    // 304 with no body, which exercises revalidation.
    up_.Route("GET", "/p2/acme/widget.json", [this, lastModified](net::ResponseWriter& w, net::Request& r) {
      w.Header().Set("Last-Modified", lastModified);
      if (r.Header.Get("If-Modified-Since") == lastModified) return w.WriteHeader(304);
      w.Header().Set("Content-Type", "application/json");
      (void)w.Write(body_);
    });
    // The dev document opens with the "~dev" marker; dev-main's archive is a zipball named by a
    // 40-character commit.
    up_.Route("GET", "/p2/acme/widget~dev.json",
              testsupport::Reply{.status = 200,
                                 .body = R"({"minified":"composer/2.0","packages":{"acme/widget":["~dev",)"
                                         R"({"name":"acme/widget","version":"dev-main","dist":{"type":"zip","url":")" +
                                         up_.URL() + "/zipball/" + std::string(40, 'a') +
                                         R"(","reference":"aaaa","shasum":""}}]}})",
                                 .headers = {{"Content-Type", "application/json"}}});
  }

  std::shared_ptr<ComposerHandler> handler_;
  net::Handler routes_;
  std::string body_;
  // Holds the directories of zips built for hosted pushes; `n_` gives each push its own directory
  // p0, p1 and so on.
  tarnwick::testing::TempDir tmp_;
  int n_ = 0;
};

TW_DIALECTS(ComposerHandlerTest);

TEST_P(ComposerHandlerTest, RootDocumentPointsClientsHere) {
  Recorder w = get("/packages.json");
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "{\"metadata-url\":\"http://proxy.test/composer/p2/%package%.json\",\"notify-batch\":\"" + up_.URL() +
                        "/downloads/\",\"packages\":{},\"providers-lazy-url\":\"http://proxy.test/composer/p2/"
                        "%package%.json\",\"search\":\"http://proxy.test/composer/search.json?q=%query%\\u0026type=%"
                        "type%\"}\n");
}

TEST_P(ComposerHandlerTest, MetadataIsCachedRevalidatedAndPointedHere) {
  publish("");
  Recorder w = get("/p2/acme/widget.json");
  ASSERT_EQ(w.code, 200) << w.body;
  // Files are addressed as /composer/files/vendor/package/version/filename, and 1.0.0 is rewritten
  // even though it is a minified diff entry.
  EXPECT_NE(w.body.find("\"url\":\"http://proxy.test/composer/files/acme/widget/1.0.0/w-100.zip\""), std::string::npos)
      << w.body;
  EXPECT_EQ(w.body.find(up_.URL()), std::string::npos) << w.body;
  // Without the suffix too; after the cache's lifetime the repository is
  // asked again with its validator and answers 304.
  EXPECT_EQ(get("/p2/acme/widget").body, w.body);
  // Past the cache lifetime, so the next request revalidates with If-Modified-Since and the
  // repository answers 304.
  advance(base::Hour);
  EXPECT_EQ(get("/p2/acme/widget.json").body, w.body);
  // At least the first 200 and the revalidating 304; the body is unchanged after the 304.
  EXPECT_GE(up_.Hits("GET", "/p2/acme/widget.json"), 2);

  Recorder dev = get("/p2/acme/widget~dev.json");
  ASSERT_EQ(dev.code, 200);
  // The "~dev" marker stays in front of the first version.
  EXPECT_NE(dev.body.find("[\"~dev\",{"), std::string::npos) << dev.body;
  // A zipball's file name is its commit plus ".zip".
  EXPECT_NE(dev.body.find("/composer/files/acme/widget/dev-main/" + std::string(40, 'a') + ".zip"), std::string::npos);

  // Unknown packages are the repository's 404.
  EXPECT_EQ(get("/p2/acme/nothing.json").code, 404);
}

TEST_P(ComposerHandlerTest, BadPathsAreRefusedBeforeAnyFetch) {
  // The paths lack a vendor, have an empty package or vendor, contain a newline or encoded dots,
  // or put a NUL or ".." in a file name.
  for (std::string_view path : {"/p2/acme.json", "/p2/acme/.json", "/p2//widget.json", "/p2/acme/wid%0aget.json",
                                "/p2/acme/%2e%2e.json", "/files/acme/widget/1.0.0/w%00.zip",
                                "/files/acme/widget/1.0.0/%2e%2e"}) {
    Recorder w = get(path);
    EXPECT_EQ(w.code, 400) << path << " " << w.body;
  }
  // No upstream request of any kind was made for any of them.
  EXPECT_TRUE(up_.Requests().empty());
}

TEST_P(ComposerHandlerTest, CoolingVersionsLeaveMetadataAndTheirArchivesAreWithheld) {
  publish("");
  // A 24-hour cool-down: 1.1.0 (one hour old) is hidden and 1.0.0 (30 days old) is kept.
  coolDown(base::Hour * 24);
  // The archive is routed and would download, so zero hits below shows it was withheld without
  // being fetched.
  up_.Route("GET", "/dists/w-110.zip", testsupport::Reply{.status = 200, .body = "zip 1.1.0"});
  Recorder w = get("/p2/acme/widget.json");
  ASSERT_EQ(w.code, 200) << w.body;
  // 1.0.0 is now the first written version: in full, its require included.
  EXPECT_EQ(w.body.find("1.1.0"), std::string::npos) << w.body;
  // With the head removed, 1.0.0 gains the name and require it used to inherit from 1.1.0.
  EXPECT_NE(w.body.find(R"([{"name":"acme/widget","version":"1.0.0")"), std::string::npos) << w.body;
  EXPECT_NE(w.body.find(R"("require":{"php":">=8.1"})"), std::string::npos) << w.body;

  EXPECT_EQ(get("/files/acme/widget/1.1.0/w-110.zip").code, 404);
  EXPECT_EQ(up_.Hits("GET", "/dists/w-110.zip"), 0);
  // 1.1.0 is now 25 hours old, past the cool-down, so its archive is fetched and served.
  advance(base::Hour * 24);
  Recorder later = get("/files/acme/widget/1.1.0/w-110.zip");
  EXPECT_EQ(later.code, 200) << later.body;
  EXPECT_EQ(later.body, "zip 1.1.0");
}

TEST_P(ComposerHandlerTest, ArchivesAreCheckedAgainstTheDeclaredShasum) {
  const std::string good = "the real zip";
  // The declared shasum is the SHA-1 hex of `good`, while the repository serves "tampered".
  publish(base::SHA1Hex(good));
  up_.Route("GET", "/dists/w-100.zip", testsupport::Reply{.status = 200, .body = "tampered"});
  for (int i = 0; i < 2; ++i) {
    Recorder w = get("/files/acme/widget/1.0.0/w-100.zip");
    EXPECT_EQ(w.code, 502) << w.body;
    // A download that fails the check answers 502 and leaves nothing cached, on both tries.
    auto cached = proxy_->HasCachedArtifact(base::Context(), "composer", "acme/widget", "1.0.0", "w-100.zip");
    ASSERT_TRUE(cached);
    EXPECT_FALSE(*cached);
  }
  up_.Route("GET", "/dists/w-100.zip", testsupport::Reply{.status = 200, .body = good});
  Recorder w = get("/files/acme/widget/1.0.0/w-100.zip");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.body, good);
  // Its publish time is kept, so the next download needs no metadata.
  const int docs = up_.Hits("GET", "/p2/acme/widget.json");
  EXPECT_EQ(get("/files/acme/widget/1.0.0/w-100.zip").body, good);
  EXPECT_EQ(up_.Hits("GET", "/p2/acme/widget.json"), docs);
  // A name the metadata does not list for the version.
  EXPECT_EQ(get("/files/acme/widget/1.0.0/other.zip").code, 404);
  EXPECT_EQ(get("/files/acme/widget/9.9.9/w-100.zip").code, 404);
}

TEST_P(ComposerHandlerTest, BranchArchivesFollowTheCommitALockFilePins) {
  publish("");
  // `listed` is the commit in the dev metadata and `pinned` a commit the metadata doesn't name, as
  // a lock file can pin one.
  const std::string listed(40, 'a'), pinned(40, 'b');
  up_.Route("GET", "/zipball/" + listed, testsupport::Reply{.status = 200, .body = "main now"});
  up_.Route("GET", "/zipball/" + pinned, testsupport::Reply{.status = 200, .body = "main then"});
  EXPECT_EQ(get("/files/acme/widget/dev-main/" + listed + ".zip").body, "main now");
  EXPECT_EQ(get("/files/acme/widget/dev-main/" + pinned + ".zip").body, "main then");
  EXPECT_EQ(get("/files/acme/widget/dev-main/" + pinned + ".zip").body, "main then");
  // The pinned commit's archive was cached after the first download.
  EXPECT_EQ(up_.Hits("GET", "/zipball/" + pinned), 1);
  // "nocommit" is no commit id, so the name can't be mapped to a branch archive.
  EXPECT_EQ(get("/files/acme/widget/dev-main/nocommit.zip").code, 404);
}

TEST_P(ComposerHandlerTest, PushedVersionsJoinTheRepositorysOrStandAlone) {
  publish("");
  proxy_->HostedEnabled = true;
  // Vendors in this list are hosted only and never looked up upstream.
  proxy_->HostedComposerVendors = {"inhouse"};
  auto push = [&](std::string_view name, std::string_view version) {
    std::string dir = fmt::format("p{}", n_++);
    tmp_.Write(dir + "/composer.json",
               fmt::format(R"({{"name":"{}","version":"{}","minimum-stability":"dev","repositories":[],"require":{{"php":">=8"}}}})",
                           name, version));
    // Builds the zip with the system `zip` tool; `pushHosted` returns the stored file name.
    EXPECT_EQ(tmp_.Run(fmt::format("cd {} && zip -q out.zip composer.json", dir)), 0);
    std::string bytes = tmp_.Read(dir + "/out.zip");
    return std::make_pair(pushHosted("composer", name, version, bytes, "application/zip"), bytes);
  };
  auto [file, bytes] = push("acme/widget", "v1.0.0");
  push("acme/widget", "dev-feature");

  Recorder w = get("/p2/acme/widget.json");
  ASSERT_EQ(w.code, 200) << w.body;
  // The pushed v1.0.0 replaces the repository's 1.0.0 and comes last.
  EXPECT_EQ(w.body.find("w-100.zip"), std::string::npos) << w.body;
  const size_t at = w.body.find("\"version\":\"v1.0.0\"");
  ASSERT_NE(at, std::string::npos) << w.body;
  EXPECT_GT(at, w.body.find("1.1.0"));
  EXPECT_EQ(w.body.find("minimum-stability"), std::string::npos) << w.body;
  EXPECT_EQ(w.body.find("dev-feature"), std::string::npos);
  // The pushed dev-feature branch appears only in the ~dev document.
  EXPECT_NE(get("/p2/acme/widget~dev.json").body.find("dev-feature"), std::string::npos);

  Recorder dl = get("/files/acme/widget/v1.0.0/" + file);
  ASSERT_EQ(dl.code, 200) << dl.body;
  EXPECT_EQ(dl.body, bytes);

  // A hosted-only vendor never asks the repository.
  push("inhouse/tool", "2.0.0");
  Recorder alone = get("/p2/inhouse/tool.json");
  ASSERT_EQ(alone.code, 200) << alone.body;
  // Only the pushed version, with no "minified" key.
  EXPECT_TRUE(alone.body.starts_with(R"({"packages":{"inhouse/tool":[{"dist":{"reference":")")) << alone.body;
  // No dev versions were pushed, and 3.0.0 was never pushed, so both give 404.
  EXPECT_EQ(get("/p2/inhouse/tool~dev.json").code, 404);
  EXPECT_EQ(get("/files/inhouse/tool/3.0.0/tool-3.0.0.zip").code, 404);
  EXPECT_EQ(up_.Hits("GET", "/p2/inhouse/tool.json"), 0);
}

TEST_P(ComposerHandlerTest, TheMirrorKeepsPublishTimesOfReleasesOnly) {
  const base::Time t = now() - base::Hour;
  for (std::string_view version : {"1.0.0", "dev-main", "2.x-dev"}) {
    // Recording succeeds for branches too, but only the release's time is kept.
    ASSERT_TRUE(RecordComposerPublishTime(*proxy_, "acme/widget", version, t)) << version;
  }
  // A version with no time stores nothing.
  ASSERT_TRUE(RecordComposerPublishTime(*proxy_, "acme/widget", "2.0.0", std::nullopt));
  auto stored = [&](std::string_view version) {
    auto ids = packagePURLStrings("composer", "acme/widget", version);
    EXPECT_TRUE(ids);
    return ids ? proxy_->storedPublishTime(ids->Version) : std::nullopt;
  };
  EXPECT_EQ(stored("1.0.0"), t);
  EXPECT_EQ(stored("dev-main"), std::nullopt);
  EXPECT_EQ(stored("2.x-dev"), std::nullopt);
  EXPECT_EQ(stored("2.0.0"), std::nullopt);
}

TEST_P(ComposerHandlerTest, SearchIsRelayedWithItsQuery) {
  up_.Route("GET", "/search.json", [](net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"q":")" + r.RawQuery + "\"}");
  });
  // The upstream echoes its raw query, so the body shows the query was passed on verbatim.
  Recorder w = get("/search.json?q=widget&type=library");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, R"({"q":"q=widget&type=library"})");
}

}  // namespace
}  // namespace tarnwick::handler
