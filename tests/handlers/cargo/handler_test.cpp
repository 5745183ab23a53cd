// The Cargo sparse-index handler over a real database, file storage and a
// loopback registry that serves index files and crate archives as the
// public one does (validators, 304s, gzip on request, 404 for unknown crates).
#include "handlers/cargo/handler.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/time.h"
#include "config/denylist.h"
#include "core/metadata/metadata_fixture.h"
#include "core/proxy.h"
#include "support/registry_files.h"

namespace tarnwick::handler {
namespace {

using testing::Recorder;

TEST(CargoIndexPath, FollowsTheSparseLayoutOfTheLowerCasedName) {
  struct {
    std::string_view name, want;
  } cases[] = {
      {"a", "1/a"}, {"ab", "2/ab"}, {"abc", "3/a/abc"}, {"Serde", "se/rd/serde"}, {"cargo-x_y", "ca/rg/cargo-x_y"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildIndexPath(c.name), c.want) << c.name;
}

TEST(CargoConfig, SendsDownloadsBackThroughTheProxy) {
  EXPECT_EQ(cargoConfigDocument("http://proxy.test"),
            "{\"dl\":\"http://proxy.test/cargo/crates/{crate}/{version}/download\"}\n");
}

TEST(CargoIndexFilter, KeptLinesLeaveAsReceived) {
  const base::Logger quiet(base::NewDiscardHandler());
  // Odd spacing and member order stay exactly as sent.
  const std::string a = R"({"name":"x","vers":"1.0.0","deps":[],"cksum":"aa","features":{},"yanked":false})";
  const std::string b = R"({ "vers" : "1.1.0", "name":"x","pubtime":"2023-11-14T00:00:00Z"})";
  const std::string c = R"({"name":"x","vers":"2.0.0","pubtime":"not a time"})";
  struct {
    std::string_view what;
    std::string body, want;
  } cases[] = {
      {"lines end with LF", a + "\n" + b + "\n", a + "\n" + b + "\n"},
      {"a last line without LF gets one", a + "\n" + b, a + "\n" + b + "\n"},
      {"CR before LF is dropped", a + "\r\n" + b + "\r\n", a + "\n" + b + "\n"},
      {"blank and malformed lines are dropped", a + "\n\n{\"vers\":\n[1]\n{\"vers\":2}\n" + b + "\n", a + "\n" + b + "\n"},
      {"an unparsable pubtime keeps its line", c + "\n", c + "\n"},
      {"empty body", "", ""},
  };
  for (const auto& t : cases) {
    std::string out;
    EXPECT_EQ(filterCargoIndex(t.body, nullptr, out, quiet), 0u) << t.what;
    EXPECT_EQ(out, t.want) << t.what;
  }

  // The withheld test sees each line's version and parsed publish time.
  std::vector<std::pair<std::string, base::Time>> seen;
  std::string out;
  size_t dropped = filterCargoIndex(
      a + "\n" + b + "\n" + c + "\n",
      [&](std::string_view v, base::Time t) {
        seen.emplace_back(std::string(v), t);
        return v == "1.1.0";
      },
      out, quiet);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(out, a + "\n" + c + "\n");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].second.IsZero());
  EXPECT_EQ(seen[1].second, *base::ParseRFC3339("2023-11-14T00:00:00Z"));
  EXPECT_TRUE(seen[2].second.IsZero());
}

// Versions published within the last week of the fixture's clock are cooling.
constexpr base::Duration kCooldown = base::Hour * 24 * 7;

class CargoHandlerTest : public testing::MetadataTest {
 protected:
  void SetUp() override {
    MetadataTest::SetUp();
    up_.Route("GET", "/index/*", index_.Handler());
    up_.Route("GET", "/dl/*", crates_.Handler());
    handler_ = NewCargoHandler(proxy_, "http://proxy.test/", up_.URL() + "/index/", up_.URL() + "/dl");
    routes_ = handler_->Routes();
  }

  Recorder get(std::string path, std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    return testing::serve(routes_, std::move(path), headers);
  }


  std::string line(std::string_view vers, std::string_view crate, std::string_view extra = "") const {
    return std::string(R"({"name":"serde","vers":")") + std::string(vers) + R"(","deps":[],"cksum":")" +
           base::SHA256Hex(crate) + R"(","features":{},"yanked":false)" + std::string(extra) + "}";
  }
  std::string pubtime(base::Duration ago) const {
    return R"(,"pubtime":")" + base::FormatRFC3339(now() - ago) + "\"";
  }
  int fetches(std::string_view target) const {
    int n = 0;
    for (const auto& req : up_.Requests()) n += req.target == target;
    return n;
  }

  testsupport::RegistryFiles index_{{.prefix = "/index"}};
  testsupport::RegistryFiles crates_{{.prefix = "/dl"}};
  std::shared_ptr<CargoHandler> handler_;
  net::Handler routes_;
};

TEST_P(CargoHandlerTest, ConfigNamesTheProxyAsDownloadHost) {
  Recorder w = get("/config.json");
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.hdr.Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"dl\":\"http://proxy.test/cargo/crates/{crate}/{version}/download\"}\n");
}

TEST_P(CargoHandlerTest, IndexPassesThroughByteForByteAndRevalidates) {
  // No trailing line feed and a CR: untouched without cooldown or denylist.
  const std::string body = line("1.0.0", "a") + "\r\n" + line("1.0.1", "b");
  index_.Put("/se/rd/serde", body);
  for (std::string_view path : {"/se/rd/serde", "/zz/zz/serde"}) {
    Recorder w = get(std::string(path), {{"Accept-Encoding", "gzip"}});
    ASSERT_EQ(w.code, 200) << path << ": " << w.body;
    EXPECT_EQ(w.body, body) << path;
    EXPECT_EQ(w.hdr.Get("ETag"), "\"" + base::SHA256Hex(body) + "\"");
    EXPECT_EQ(w.hdr.Get("Content-Type"), "text/plain");
  }
  // Another directory naming the same crate came from the cache.
  EXPECT_EQ(fetches("/index/se/rd/serde"), 1);
  EXPECT_EQ(up_.Requests()[0].header.Get("Accept"), "text/plain");

  Recorder again = get("/se/rd/serde", {{"If-None-Match", "\"" + base::SHA256Hex(body) + "\""}});
  EXPECT_EQ(again.code, 304);
  EXPECT_TRUE(again.body.empty());

  // Past the TTL the stored copy is revalidated, and served stale, with a
  // warning, once the registry stops answering.
  advance(base::Minute * 10);
  EXPECT_EQ(get("/se/rd/serde").body, body);
  EXPECT_EQ(fetches("/index/se/rd/serde"), 2);
  EXPECT_EQ(up_.Requests().back().header.Get("If-None-Match"), "\"" + base::SHA256Hex(body) + "\"");
  up_.Route("GET", "/index/*", testsupport::Reply{.status = 503});
  advance(base::Minute * 10);
  Recorder stale = get("/se/rd/serde");
  EXPECT_EQ(stale.code, 200);
  EXPECT_EQ(stale.body, body);
  EXPECT_EQ(stale.hdr.Get("Warning"), "110 - \"Response is Stale\"");
}

TEST_P(CargoHandlerTest, CooldownAndDenylistRemoveOnlyTheirLines) {
  const std::string old = line("1.0.0", "a", pubtime(base::Hour * 24 * 30));
  const std::string bare = line("1.1.0", "b");  // no pubtime: never withheld
  const std::string denied = line("1.2.0", "c", pubtime(base::Hour * 24 * 30));
  const std::string young = line("1.3.0", "d", pubtime(base::Hour * 24 * 2));
  index_.Put("/se/rd/serde", old + "\n" + bare + "\n" + denied + "\n" + young);
  denyVersions({"pkg:cargo/serde@1.2.0"});
  coolDown(kCooldown);

  Recorder w = get("/se/rd/serde");
  ASSERT_EQ(w.code, 200) << w.body;
  const std::string want = old + "\n" + bare + "\n";
  EXPECT_EQ(w.body, want);
  EXPECT_EQ(w.hdr.Get("ETag"), "\"" + base::SHA256Hex(want) + "\"");
  EXPECT_EQ(get("/se/rd/serde", {{"If-None-Match", std::string(w.hdr.Get("ETag"))}}).code, 304);

  // The cooldown applies to the index alone: a cooling crate asked for by
  // name is served, verified like any other; a denied one is refused.
  crates_.Put("/serde/serde-1.3.0.crate", "d");
  EXPECT_EQ(get("/crates/serde/1.3.0/download").body, "d");
  EXPECT_EQ(get("/crates/serde/1.2.0/download").code, 403);

  // Six days later the young version is out of its cooldown; the stored
  // document (fresh within the TTL) is filtered again, not the old answer.
  advance(base::Hour * 24 * 6);
  EXPECT_EQ(get("/se/rd/serde").body, want + young + "\n");
  EXPECT_EQ(fetches("/index/se/rd/serde"), 2);  // the TTL ran out in between
}

TEST_P(CargoHandlerTest, UpstreamFailuresAndBadNames) {
  index_.Put("/se/rd/serde", line("1.0.0", "a") + "\n");
  struct {
    std::string path;
    int code;
    std::string body;
  } cases[] = {
      {"/un/kn/unknown", 404, "not found\n"},
      {"/2/a\x01", 400, "invalid crate name\n"},
      {"/3/a/a\r\nb", 400, "invalid crate name\n"},
      {"/2/..", 400, "invalid crate name\n"},
      {"/2/a\\b", 400, "invalid crate name\n"},
      {"/se/rd/" + std::string(300, 's'), 400, "invalid crate name\n"},
      {"/crates/serde/1.0.0\x7f/download", 400, "invalid request\n"},
      {"/crates/../1.0.0/download", 400, "invalid request\n"},
      {"/crates/a\tb/1.0.0/download", 400, "invalid request\n"},
      {"/crates/serde/9.9.9/download", 404, "not found\n"},  // listed nowhere upstream
  };
  for (const auto& c : cases) {
    Recorder w = get(c.path);
    EXPECT_EQ(w.code, c.code) << c.path;
    EXPECT_EQ(w.body, c.body) << c.path;
  }
  // Only the two well-formed requests for unknown things reached upstream.
  for (const auto& req : up_.Requests()) {
    EXPECT_TRUE(req.target == "/index/un/kn/unknown" || req.target == "/index/se/rd/serde" ||
                req.target == "/dl/serde/serde-9.9.9.crate")
        << req.target;
  }

  // An index larger than the metadata limit is refused and not stored.
  proxy_->MetadataMaxSize = 1024;
  index_.Put("/hu/ge/huge", std::string(4096, 'x'));
  Recorder huge = get("/hu/ge/huge");
  EXPECT_EQ(huge.code, 502);
  EXPECT_FALSE(row("cargo", "huge"));

  up_.Route("GET", "/index/*", testsupport::Reply{.status = 500});
  Recorder broken = get("/br/ok/broken");
  EXPECT_EQ(broken.code, 502);
  EXPECT_EQ(broken.body, "failed to fetch from upstream\n");
}

TEST_P(CargoHandlerTest, CratesAreVerifiedAgainstTheirIndexChecksum) {
  const std::string crate = "crate archive bytes";
  index_.Put("/se/rd/serde", line("1.0.0", crate) + "\n" + line("1.0.1", "other") + "\n");
  crates_.Put("/serde/serde-1.0.0.crate", crate, "application/gzip");
  for (int round = 0; round < 2; ++round) {
    Recorder w = get("/crates/serde/1.0.0/download");
    ASSERT_EQ(w.code, 200) << w.body;
    EXPECT_EQ(w.body, crate);
  }
  EXPECT_EQ(fetches("/dl/serde/serde-1.0.0.crate"), 1);
  auto cached = proxy_->HasCachedArtifact(base::Context(), "cargo", "serde", "1.0.0", "serde-1.0.0.crate");
  ASSERT_TRUE(cached);
  EXPECT_TRUE(*cached);

  // Bytes that differ from the declared checksum are refused and not kept,
  // so the next request asks again.
  crates_.Put("/serde/serde-1.0.1.crate", "tampered", "application/gzip");
  for (int round = 0; round < 2; ++round) {
    Recorder w = get("/crates/serde/1.0.1/download");
    EXPECT_EQ(w.code, 502);
    EXPECT_EQ(w.body, "failed to fetch crate\n");
  }
  EXPECT_EQ(fetches("/dl/serde/serde-1.0.1.crate"), 2);
  cached = proxy_->HasCachedArtifact(base::Context(), "cargo", "serde", "1.0.1", "serde-1.0.1.crate");
  ASSERT_TRUE(cached);
  EXPECT_FALSE(*cached);

  // A denied version is refused before anything is fetched; a cooling one
  // is still served (the cooldown applies to the index alone).
  denyVersions({"pkg:cargo/serde@1.0.1"});
  Recorder denied = get("/crates/serde/1.0.1/download");
  EXPECT_EQ(denied.code, 403);
  EXPECT_EQ(fetches("/dl/serde/serde-1.0.1.crate"), 2);
}

TEST_P(CargoHandlerTest, CachedCratesNeedNeitherIndexNorFileHost) {
  const std::string crate = "bytes";
  index_.Put("/se/rd/serde", line("1.0.0", crate) + "\n");
  crates_.Put("/serde/serde-1.0.0.crate", crate);
  ASSERT_EQ(get("/crates/serde/1.0.0/download").code, 200);
  index_.Remove("/se/rd/serde");
  crates_.Remove("/serde/serde-1.0.0.crate");
  advance(base::Hour);
  Recorder w = get("/crates/serde/1.0.0/download");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, crate);
}

TW_DIALECTS(CargoHandlerTest);

}  // namespace
}  // namespace tarnwick::handler
