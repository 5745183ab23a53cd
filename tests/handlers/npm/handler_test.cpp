/*
 * Checks the npm handler in two layers. The first is pure helpers that name packages, upstream
 * paths and cache keys, vet registry links, pick a version's integrity and build packuments for
 * pushed versions. The second is a fixture that runs a real Proxy over SQLite and file storage
 * behind a loopback front server, in front of a loopback registry. Each fixture test runs under
 * three fetching modes, chosen by the test parameter, which set the cooldown and the packument
 * form asked for. Requests go over raw TCP to the front server, which strips "/npm" and passes
 * them to the handler's routes. Tests then check status, body and what the registry saw.
 */
#include "handlers/npm/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"
#include "config/cooldown.h"
#include "config/denylist.h"
#include "core/fetch/fetcher.h"
#include "core/proxy.h"
#include "store/database/db.h"
#include "store/storage/storage.h"
#include "support/http_test_client.h"
#include "support/npm_registry.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace tarnwick::handler {
namespace {

namespace bj = boost::json;

TEST(NPMPaths, NamesUpstreamPathsAndKeys) {
  struct Case {
    std::string_view path, pkg, upstream, key;
  };
  // Each path goes through extractPackageName and then npmMetadataPath, which returns the package
  // and the path asked of the registry. A scope's slash becomes %2F upstream, a "%" becomes %25,
  // and the cache key keeps the unescaped name with any version or tag after it.
  for (const Case& c : std::initializer_list<Case>{
           {"/lodash", "lodash", "lodash", "lodash"},
           {"/@scope/pkg", "@scope/pkg", "@scope%2Fpkg", "@scope/pkg"},
           // The path arrives decoded once ("/ok-a%2500" as sent): a "%" left in
           // it is part of the name and goes upstream escaped, never decoded.
           {"/ok-a%00", "ok-a%00", "ok-a%2500", "ok-a%00"},
           {"/@scope/pkg/1.0.0", "@scope/pkg", "@scope%2Fpkg/1.0.0", "@scope/pkg/1.0.0"},
           {"/lodash/latest", "lodash", "lodash/latest", "lodash/latest"},
           {"/-/weird/x", "-", "-/weird%2Fx", "-/weird/x"},
       }) {
    std::string name = extractPackageName(c.path);
    auto [pkg, upstream] = npmMetadataPath(name);
    EXPECT_EQ(pkg, c.pkg) << c.path;
    EXPECT_EQ(upstream, c.upstream) << c.path;
    EXPECT_EQ(npmMetadataCacheKey(pkg, name, pkg), c.key) << c.path;
  }
  // A version under a package is a packument path; a tarball path and a "/-/" path are not.
  EXPECT_TRUE(isPackumentPath("/lodash/4.17.21"));
  EXPECT_FALSE(isPackumentPath("/lodash/-/lodash-4.17.21.tgz"));
  EXPECT_FALSE(isPackumentPath("/-/ping"));
}

TEST(NPMPaths, TarballPathsNameTheirVersion) {
  struct Case {
    std::string_view path, name, file, version;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/lodash/-/lodash-4.17.21.tgz", "lodash", "lodash-4.17.21.tgz", "4.17.21"},
           {"/@scope/pkg/-/pkg-1.0.0.tgz", "@scope/pkg", "pkg-1.0.0.tgz", "1.0.0"},
           {"/@scope%2Fpkg/-/pkg-1.0.0.tgz", "@scope%2Fpkg", "pkg-1.0.0.tgz", ""},
           {"/lodash/-/lodash.tgz", "lodash", "lodash.tgz", ""},
           {"/lodash/-/other-1.0.0.tgz", "lodash", "other-1.0.0.tgz", ""},
           {"/lodash", "", "", ""},
       }) {
    // parseDownloadPath splits at "/-/". A version is read only from a file named by the last part
    // of the package name, a dash, the version and ".tgz". So the still-escaped "@scope%2Fpkg",
    // "lodash.tgz" and "other-1.0.0.tgz" give none.
    auto [name, file] = parseDownloadPath(c.path);
    EXPECT_EQ(name, c.name) << c.path;
    EXPECT_EQ(file, c.file) << c.path;
    EXPECT_EQ(npm::VersionFromFilename(name, file), c.version) << c.path;
  }
  // One slash after a non-empty scope is kept; any other slash is escaped.
  EXPECT_EQ(escapeNPMDownloadPackage("@scope/pkg"), "@scope/pkg");
  EXPECT_EQ(escapeNPMDownloadPackage("@/pkg"), "@%2Fpkg");
  EXPECT_EQ(escapeNPMDownloadPackage("a/b/c"), "a%2Fb%2Fc");
}

TEST(NPMPaths, AttestationPathsSplitAtTheLastAt) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view name, version;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"@scope/pkg@1.0.0", true, "@scope/pkg", "1.0.0"},
           {"lodash@4.17.21", true, "lodash", "4.17.21"},
           {"@1.0.0", false, "", ""},
           {"lodash@", false, "", ""},
           {"lodash@1.0/0", false, "", ""},
           {"@/pkg@1.0.0", false, "", ""},
           {"a@b@1.0.0", false, "", ""},
           {"../x@1.0.0", false, "", ""},
       }) {
    // The text splits at its last "@". Refused are an empty name or version, a slash in the
    // version, an empty scope, a second "@" in the name, and a ".." segment.
    auto got = parseNPMAttestationsPath(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->name, c.name) << c.text;
    EXPECT_EQ(got->version, c.version) << c.text;
  }
  for (auto [name, ok] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"lodash", true}, {"@s/p", true}, {"@s", false}, {"@/p", false}, {"@s/p/q", false}, {"a\\b", false}}) {
    // A scope needs a name after exactly one slash, and a backslash is refused.
    EXPECT_EQ(validNPMPackageName(name), ok) << name;
  }
}

TEST(NPMRegistryLinks, OnlyLinksIntoTheSourceRegistryAreFollowed) {
  const std::string src = "https://registry.example/npm/";
  struct Case {
    std::string_view url, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://REGISTRY.example/npm/a/-/a-1.0.0.tgz", "https://REGISTRY.example/npm/a/-/a-1.0.0.tgz"},
           {"HTTPS://registry.example/npm/a/-/a-1.0.0.tgz", "https://registry.example/npm/a/-/a-1.0.0.tgz"},
           {"https://evil.example/npm/a/-/a-1.0.0.tgz", "npm tarball URL does not match upstream registry"},
           {"http://registry.example/npm/a.tgz", "npm tarball URL does not match upstream registry"},
           {"https://u:p@registry.example/npm/a.tgz", "npm tarball URL does not match upstream registry"},
           {"https://registry.example/npm/a.tgz#x", "npm tarball URL does not match upstream registry"},
           {"https://registry.example/npm/../secret", "npm tarball URL contains path traversal"},
           {"https://registry.example/other/a.tgz", "npm tarball URL is outside upstream base path"},
           {"/npm/a.tgz", "npm tarball URL does not match upstream registry"},
       }) {
    // Scheme and host are compared without regard to case; the host keeps its case while the
    // scheme is lowered. Another host or scheme, user information, a fragment, a ".." segment, a
    // path outside the base and a relative link are refused, each with its own message.
    auto got = validateRegistryURL("tarball", c.url, src);
    // Prints either the accepted URL or the error message, so one column holds both outcomes.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.url;
  }
}

TEST(NPMIntegrity, PrefersSRIThenSHA1ThenNothing) {
  // A valid sha512 SRI wins. An unusable integrity falls back to the shasum, returned as "sha1-"
  // plus its hex. A shasum that is not hex, or no fields at all, gives the empty string.
  const std::string sri = "sha512-" + base::Base64Std.Encode(base::Digest(base::HashAlgorithm::SHA512, "x"));
  const std::string sha1 = base::SHA1Hex("x");
  struct Case {
    std::string dist, want;
  };
  for (const Case& c : std::vector<Case>{
           {fmt::format(R"({{"integrity":"{}","shasum":"{}"}})", sri, sha1), sri},
           {fmt::format(R"({{"integrity":"bogus","shasum":"{}"}})", sha1), "sha1-" + sha1},
           {R"({"shasum":"not hex"})", ""},
           {"{}", ""},
       }) {
    // The dist object is embedded under version 1.0.0 of a minimal packument.
    std::string doc = R"({"versions":{"1.0.0":{"dist":)" + c.dist + "}}}";
    EXPECT_EQ(npmVersionIntegrity(doc, "1.0.0"), c.want) << c.dist;
  }
}

TEST(NPMPushedVersions, LatestAndThePushedOnlyPackument) {
  auto entry = [](std::string v, std::string at) { return npm::LocalVersion{std::move(v), "{}", std::move(at)}; };
  // 1.0.0 beats a later-published 1.0.0-beta, v2.0.0-rc.1 beats a later-published 1.9.0, and
  // "nightly" beats an earlier 1.0.0. An empty list gives the empty string.
  EXPECT_EQ(latestNPMVersion({entry("1.0.0", "2024-01-02T00:00:00Z"), entry("1.0.0-beta", "2024-01-03T00:00:00Z")}),
            "1.0.0");
  EXPECT_EQ(latestNPMVersion({entry("1.9.0", "2024-01-03T00:00:00Z"), entry("v2.0.0-rc.1", "2024-01-01T00:00:00Z")}),
            "v2.0.0-rc.1");
  EXPECT_EQ(latestNPMVersion({entry("1.0.0", "2024-01-01T00:00:00Z"), entry("nightly", "2024-01-02T00:00:00Z")}),
            "nightly");
  EXPECT_EQ(latestNPMVersion({}), "");

  // One pushed version, whose manifest has a stale dist and keys out of order, and whose publish
  // time is 1700000000 seconds after the epoch.
  std::vector<localVersion> pushed{{"1.0.0", "tool-1.0.0.tgz", "", "sha512-abc",
                                        R"({"name":"x","dist":{"old":1},"zeta":1,"alpha":2})",
                                        base::Time(std::chrono::seconds(1700000000))}};
  auto entries = npmLocalEntriesFrom("http://proxy", "@acme/tool", pushed);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  // The entry's keys come out sorted, and _id, name and version are set. dist is replaced by the
  // stored integrity and a tarball link on the proxy, with the scope's slash escaped in the
  // package part.
  EXPECT_EQ((*entries)[0].Entry,
            R"({"_id":"@acme/tool@1.0.0","alpha":2,"dist":{"integrity":"sha512-abc","tarball":)"
            R"("http://proxy/npm/@acme%2Ftool/-/tool-1.0.0.tgz"},"name":"@acme/tool","version":"1.0.0","zeta":1})");
  // 1700000000 seconds, formatted as RFC 3339 in UTC.
  EXPECT_EQ((*entries)[0].PublishedAt, "2023-11-14T22:13:20Z");
  auto doc = localNPMPackument("@acme/tool", *entries);
  ASSERT_TRUE(doc);
  // The packument built from the entries tags its one version latest and carries that version's
  // time and entry.
  EXPECT_EQ(*doc, R"({"dist-tags":{"latest":"1.0.0"},"name":"@acme/tool","time":{"1.0.0":"2023-11-14T22:13:20Z"},)"
                  R"("versions":{"1.0.0":)" + (*entries)[0].Entry + "}}");
  // A manifest of "[" cannot be decoded, and the error names the package and version.
  std::vector<localVersion> broken{{"1.0.0", "p-1.0.0.tgz", "", "", "[", {}}};
  auto bad = npmLocalEntriesFrom("http://proxy", "p", broken);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decoding manifest of p@1.0.0: ")) << bad.error().Message();
}

// How the proxy asks the registry for packuments: with a cooldown (the full
// document, for its "time"), with neither cooldown nor full metadata (the
// install Accept, answered with the abbreviated document), or with full
// metadata asked for by configuration.
enum class Fetching { Cooldown, InstallForm, FullMetadata };

// Gives each instantiation a readable name in test output.
std::string fetchingName(const ::testing::TestParamInfo<Fetching>& info) {
  switch (info.param) {
    case Fetching::Cooldown: return "Cooldown";
    case Fetching::InstallForm: return "InstallForm";
    case Fetching::FullMetadata: return "FullMetadata";
  }
  return "";
}

// The handler over a real Proxy (SQLite, file storage) in front of a
// loopback registry that negotiates as the public one does, reached over
// loopback HTTP as a client would.
class NPMHandlerTest : public ::testing::TestWithParam<Fetching> {
 protected:
  void SetUp() override {
    // The database lives in the test's temporary directory and is migrated before any proxy uses
    // it.
    auto db = database::OpenOrCreate((dir.path() / "proxy.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->MigrateSchema());
    auto st = storage::OpenBucket(base::Context(), "file://" + (dir.path() / "blobs").string());
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    // Only the FullMetadata mode starts the proxy asking for full documents.
    startProxy(GetParam() == Fetching::FullMetadata);
    // Only GET, HEAD and POST under "/npm/" reach the handler. The first four bytes, "/npm", are
    // cut from Path, and from RawPath when it is set, so the handler sees registry paths.
    for (std::string_view m : {"GET", "HEAD", "POST"}) {
      front.Route(m, "/npm/*", [this](net::ResponseWriter& w, net::Request& r) {
        r.Path = r.Path.substr(4);
        if (!r.RawPath.empty()) r.RawPath = r.RawPath.substr(4);
        routes_(w, r);
      });
    }
  }
  // A proxy over the test's database and storage, as a restart builds it.
  void startProxy(bool fullMetadata) {
    // The old handler is released first, so it stops holding the previous proxy. Database and
    // storage carry over, as they would across a restart.
    handler_.reset();
    // Log lines are collected under logMu_ at debug level, so logLines can read everything the
    // proxy said.
    proxy_ = NewProxy(db_.get(), store_.get(), fetch::NewFetcher({fetch::WithHTTPClient(net::Client{})}), nullptr,
                      base::Logger(base::NewTextHandler(
                          [this](std::string_view line) {
                            std::lock_guard lock(logMu_);
                            logs_ += line;
                          },
                          {.level = base::Level::Debug})));
    proxy_->HTTPClient = std::make_shared<net::Client>();
    // Metadata is cached for five minutes. Tests that need the registry read again set MetadataTTL
    // to zero or move the proxy's clock.
    proxy_->CacheMetadata = true;
    proxy_->MetadataTTL = base::Minute * 5;
    // pkg 2.0.0 is denylisted in every mode.
    auto deny = denylist::Policy::New({"pkg:npm/pkg@2.0.0"});
    ASSERT_TRUE(deny);
    proxy_->Denylist = std::make_shared<const denylist::Policy>(std::move(*deny));
    // A 72-hour default cooldown, in the Cooldown mode only, withholds the release candidate
    // published now.
    if (cooling()) {
      auto cd = std::make_shared<cooldown::Config>();
      cd->Default = "72h";
      auto policy = cooldown::Policy::NewPolicy(cd, {});
      ASSERT_TRUE(policy);
      proxy_->Cooldown = NewCooldownPolicy(std::make_shared<const cooldown::Policy>(std::move(*policy)));
    }
    proxy_->NPMFullMetadata = fullMetadata;
    handler_ = NewNPMHandler(proxy_, proxyURL(), registry.URL() + "/");
    routes_ = handler_->Routes();
  }
  void TearDown() override {
    // Handler and proxy are released before the storage and database they use are closed.
    handler_.reset();
    proxy_.reset();
    if (store_) (void)store_->Close();
    if (db_) (void)db_->Close();
  }

  std::string proxyURL() const { return front.URL(); }
  bool cooling() const { return GetParam() == Fetching::Cooldown; }
  // The Accept of every packument request the registry has seen.
  std::set<std::string> packumentAccepts(std::string_view path) const {
    // A set, so repeated requests with one Accept give one entry, while a second, different Accept
    // shows up as a second entry.
    std::set<std::string> out;
    for (const auto& seen : registry.Requests()) {
      if (seen.target == path) out.insert(std::string(seen.header.Get("Accept")));
    }
    return out;
  }

  testsupport::RawResponse send(std::string_view method, std::string_view target, std::string body = "") {
    // Each request uses a fresh raw connection; a body adds an explicit Content-Length.
    auto c = testsupport::RawConn::Dial(front.Port());
    EXPECT_TRUE(c);
    std::string req = body.empty() ? testsupport::SimpleRequest(method, target)
                                   : fmt::format("{} {} HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n{}",
                                                 method, target, body.size(), body);
    EXPECT_TRUE(c->Send(req));
    // Told the request is a HEAD, the reader does not wait for a body.
    auto r = c->ReadResponse(method == "HEAD");
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    // A failed read has already been recorded as a failure; an empty response lets the test go on.
    return r ? *r : testsupport::RawResponse{};
  }

  // pkg: 1.0.0 (old), 2.0.0 (old, denylisted, "latest"), 3.0.0-rc.1 (fresh,
  // withheld by the cooldown, tagged "next").
  // With a patch release, 1.5.0 (old) as well.
  void publishPkg(std::string_view badIntegrityFor = "", testsupport::PackumentOptions opts = {},
                  bool withPatch = false) {
    bj::object versions, time{{"created", "2020-01-01T00:00:00Z"}};
    std::vector<std::pair<std::string, std::string>> releases{
        {"1.0.0", "2020-01-01T00:00:00Z"}, {"2.0.0", "2020-02-01T00:00:00Z"},
        {"3.0.0-rc.1", base::FormatRFC3339(base::Now())}};
    if (withPatch) releases.emplace_back("1.5.0", "2020-01-15T00:00:00Z");
    for (const auto& [v, at] : releases) {
      std::string bytes = "tarball of " + v;
      std::string path = "/pkg/-/pkg-" + v + ".tgz";
      registry.Route("GET", path, {.status = 200, .body = bytes});
      std::string sri = "sha512-" + base::Base64Std.Encode(base::Digest(
                                        base::HashAlgorithm::SHA512, v == badIntegrityFor ? "other" : bytes));
      bj::object dist{{"tarball", registry.URL() + path}, {"integrity", sri}};
      versions[v] = bj::object{{"version", v}, {"dist", dist}};
      time[v] = at;
    }
    bj::object doc{{"name", "pkg"},
                   {"dist-tags", bj::object{{"latest", "2.0.0"}, {"next", "3.0.0-rc.1"}}},
                   {"versions", versions},
                   {"time", time}};
    testsupport::ServePackument(registry, "/pkg", bj::serialize(doc), opts);
  }

  // Every line the proxy logged, debug included.
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    std::vector<std::string> out;
    // Splits on line breaks; a last line with no break after it is not returned.
    for (size_t at = 0, nl; (nl = logs_.find('\n', at)) != std::string::npos; at = nl + 1) {
      out.push_back(logs_.substr(at, nl - at));
    }
    return out;
  }

  tarnwick::testing::TempDir dir;
  std::mutex logMu_;
  std::string logs_;
  testsupport::Upstream registry, front;
  database::DBPtr db_;
  std::unique_ptr<storage::Storage> store_;
  std::shared_ptr<Proxy> proxy_;
  std::shared_ptr<NPMHandler> handler_;
  net::Handler routes_;
};

INSTANTIATE_TEST_SUITE_P(Fetching, NPMHandlerTest,
                         ::testing::Values(Fetching::Cooldown, Fetching::InstallForm, Fetching::FullMetadata),
                         fetchingName);

// Every withheld version once had an info line of its own on every
// packument request (hundreds for one install); now each document has one
// line at info saying how many, and the versions are at debug.
TEST_P(NPMHandlerTest, LogsOneInfoLinePerDocumentForWithheldVersions) {
  if (!cooling()) GTEST_SKIP() << "nothing is withheld without a cooldown";
  bj::object versions, time{{"created", "2020-01-01T00:00:00Z"}};
  for (std::string v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0"}) {
    versions[v] = bj::object{{"version", v}, {"dist", bj::object{{"tarball", registry.URL() + "/many/-/many-" + v + ".tgz"}}}};
    // 1.0.0 is old, while 1.1.0, 1.2.0 and 1.3.0 are stamped now, so the cooldown withholds three.
    time[v] = v == "1.0.0" ? "2020-01-01T00:00:00Z" : base::FormatRFC3339(base::Now());
  }
  testsupport::ServePackument(registry, "/many",
                              bj::serialize(bj::object{{"name", "many"},
                                                       {"dist-tags", bj::object{{"latest", "1.0.0"}}},
                                                       {"versions", versions},
                                                       {"time", time}}));
  ASSERT_EQ(send("GET", "/npm/many").status, 200);
  std::vector<std::string> info, debug;
  for (const std::string& l : logLines()) {
    // Only cooldown lines count: there must be one info line giving the count and one debug line
    // per withheld version.
    if (l.find("cooldown") == std::string::npos) continue;
    if (l.find("level=INFO") != std::string::npos) info.push_back(l);
    if (l.find("level=DEBUG msg=\"cooldown: filtering npm version\" package=many") != std::string::npos) debug.push_back(l);
  }
  ASSERT_EQ(info.size(), 1u) << fmt::format("{}", fmt::join(info, "\n"));
  EXPECT_TRUE(info[0].ends_with("msg=\"cooldown: withheld versions\" ecosystem=npm package=many count=3")) << info[0];
  EXPECT_EQ(debug.size(), 3u);
}

TEST_P(NPMHandlerTest, FiltersThePackumentAndEveryAnswerCutFromIt) {
  publishPkg();
  auto pack = send("GET", "/npm/pkg");
  ASSERT_EQ(pack.status, 200) << pack.body;
  bj::object doc = bj::parse(pack.body).as_object();
  const bj::object& versions = doc.at("versions").as_object();
  EXPECT_TRUE(versions.contains("1.0.0"));
  EXPECT_FALSE(versions.contains("2.0.0")) << "denylisted";
  EXPECT_EQ(versions.contains("3.0.0-rc.1"), !cooling()) << "withheld only by the cooldown";
  // The abbreviated install form carries no "time", so only that mode lacks it.
  EXPECT_EQ(doc.contains("time"), GetParam() != Fetching::InstallForm);
  const std::string wanted = GetParam() == Fetching::InstallForm
                                 ? "application/vnd.npm.install-v1+json;q=1.0, application/json;q=0.8"
                                 : "application/json";
  // The registry saw one Accept for "/pkg" in each mode: the weighted install-form pair without
  // cooldown or full metadata, plain JSON otherwise.
  EXPECT_EQ(packumentAccepts("/pkg"), std::set<std::string>{wanted});
  // Tarball links are rewritten to point at the proxy.
  EXPECT_EQ(versions.at("1.0.0").at("dist").at("tarball").as_string(), proxyURL() + "/npm/pkg/-/pkg-1.0.0.tgz");
  // "latest" named a denied version and moves to the newest stable one left;
  // the cooldown leaves other tags alone.
  EXPECT_EQ(bj::serialize(doc.at("dist-tags")), R"({"latest":"1.0.0","next":"3.0.0-rc.1"})");

  auto tags = send("GET", "/npm/-/package/pkg/dist-tags");
  ASSERT_EQ(tags.status, 200);
  // The dist-tags endpoint answers with exactly the filtered packument's tags.
  EXPECT_EQ(tags.body, bj::serialize(doc.at("dist-tags")));

  auto latest = send("GET", "/npm/pkg/latest");
  ASSERT_EQ(latest.status, 200) << latest.body;
  // "latest" resolves through the moved tag to 1.0.0.
  EXPECT_EQ(bj::parse(latest.body).at("version"), "1.0.0");

  struct Case {
    std::string_view target;
    int status;
    std::string_view body;
  };
  // Each case gives its own answer. A denylisted version document and tarball get 403, and the
  // tarball's message names the package URL. A file name without a version gets 400, attestations
  // the registry lacks get 404, and a nameless attestation path gets 400.
  for (const Case& c : std::initializer_list<Case>{
           {"/npm/pkg/2.0.0", 403, R"({"error":"package version blocked by denylist"})"},
           {"/npm/pkg/-/pkg-1.0.0.tgz", 200, "tarball of 1.0.0"},
           {"/npm/pkg/-/pkg-2.0.0.tgz", 403, R"({"error":"package version blocked by denylist: pkg:npm/pkg@2.0.0"})"},
           {"/npm/pkg/-/pkg.tgz", 400, R"({"error":"could not determine version from filename"})"},
           {"/npm/-/npm/v1/attestations/pkg@1.0.0", 404, R"({"error":"attestations not found"})"},
           {"/npm/-/npm/v1/attestations/@1.0.0", 400, R"({"error":"invalid package name"})"},
       }) {
    auto got = send("GET", c.target);
    EXPECT_EQ(got.status, c.status) << c.target << " " << got.body;
    EXPECT_EQ(got.body, c.body) << c.target;
  }
  // The cooldown withholds the release candidate; without it, it is served.
  if (cooling()) {
    for (std::string_view target : {"/npm/pkg/3.0.0-rc.1", "/npm/pkg/-/pkg-3.0.0-rc.1.tgz",
                                    "/npm/-/npm/v1/attestations/pkg@3.0.0-rc.1"}) {
      auto got = send("GET", target);
      EXPECT_EQ(got.status, 404) << target;
      EXPECT_EQ(got.body, R"({"error":"version not found"})") << target;
    }
    // The withheld tarball was not requested upstream.
    EXPECT_EQ(registry.Hits("GET", "/pkg/-/pkg-3.0.0-rc.1.tgz"), 0);
  } else {
    auto rc = send("GET", "/npm/pkg/-/pkg-3.0.0-rc.1.tgz");
    EXPECT_EQ(rc.status, 200) << rc.body;
    EXPECT_EQ(rc.body, "tarball of 3.0.0-rc.1");
  }
  EXPECT_EQ(registry.Hits("GET", "/pkg/-/pkg-2.0.0.tgz"), 0);
  EXPECT_EQ(registry.Hits("GET", "/pkg"), 1) << "one fetch serves every answer cut from the packument";
}

// A copy cached from the install Accept does not serve a proxy restarted to
// need the full document: it is fetched again with the full Accept, whether
// the cached copy is fresh or due for revalidation, and also from a registry
// that would confirm the cached copy's entity tag.
TEST_P(NPMHandlerTest, AnAbbreviatedCopyIsRefetchedWhenTheFullDocumentIsNeeded) {
  if (GetParam() != Fetching::InstallForm) GTEST_SKIP() << "starts from the install form";
  struct Case {
    const char* name;
    base::Duration ttl;
    bool revisionETag;
  } cases[] = {
      {"fresh copy", base::Minute * 5, false},
      {"copy due for revalidation", {}, false},
      {"revision entity tag", {}, true},
  };
  // Five minutes keeps the stored copy fresh, and a zero TTL makes it due for revalidation. The
  // third case has the registry send a revision entity tag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publishPkg("", {.revisionETag = c.revisionETag});
    // Restarts in the install form and empties the metadata cache, so this request fetches and
    // stores the abbreviated copy.
    startProxy(false);
    ASSERT_TRUE(db_->Exec("DELETE FROM metadata_cache"));
    ASSERT_EQ(send("GET", "/npm/pkg").status, 200);
    EXPECT_NE(registry.Requests().back().header.Get("Accept"), "application/json");

    // Restarts needing the full document, over the same database that holds the abbreviated copy.
    startProxy(true);
    proxy_->MetadataTTL = c.ttl;
    auto pack = send("GET", "/npm/pkg");
    ASSERT_EQ(pack.status, 200) << pack.body;
    // "time" is present, so the full document was fetched, not the stored copy reused or
    // confirmed.
    EXPECT_TRUE(bj::parse(pack.body).as_object().contains("time"));
    EXPECT_EQ(registry.Requests().back().header.Get("Accept"), "application/json");
    EXPECT_EQ(registry.Requests().back().target, "/pkg");
  }
}

// With the registry down, cached packuments and the version documents cut
// from them are still answered, marked stale; fresh answers are not.
TEST_P(NPMHandlerTest, ACopyServedForAFailedRegistryIsMarkedStale) {
  publishPkg();
  auto fresh = send("GET", "/npm/pkg");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.header.Get("Warning"), "");

  // From here on the registry answers the packument with 503.
  registry.Route("GET", "/pkg", {.status = 503, .body = "down"});
  proxy_->MetadataTTL = {};  // every request asks the registry first
  // The denylist lists a version of pkg, so its version documents are cut
  // from the packument in every configuration.
  for (std::string_view target : {"/npm/pkg", "/npm/pkg/1.0.0"}) {
    auto got = send("GET", target);
    EXPECT_EQ(got.status, 200) << target << " " << got.body;
    // The exact Warning is code 110 with "Response is Stale".
    EXPECT_EQ(got.header.Get("Warning"), "110 - \"Response is Stale\"") << target;
  }
}

TEST_P(NPMHandlerTest, TarballsAreCheckedAgainstThePackumentsIntegrity) {
  // The integrity published for 1.0.0 names other bytes, so the fetched tarball fails
  // verification.
  publishPkg("1.0.0");
  auto bad = send("GET", "/npm/pkg/-/pkg-1.0.0.tgz");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(bad.body, R"({"error":"failed to fetch package"})");

  publishPkg();
  proxy_->MetadataTTL = {};  // read the corrected packument
  auto good = send("GET", "/npm/pkg/-/pkg-1.0.0.tgz");
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.body, "tarball of 1.0.0");
  auto again = send("GET", "/npm/pkg/-/pkg-1.0.0.tgz");
  EXPECT_EQ(again.body, "tarball of 1.0.0");
  // Two upstream fetches in all: the failed one and the good one. The third request came from the
  // cache.
  EXPECT_EQ(registry.Hits("GET", "/pkg/-/pkg-1.0.0.tgz"), 2) << "the bad copy was not kept; the good one was";
}

// Without cached metadata, a tarball miss reads the packument the proxy
// fetched for the client moments before instead of asking again; it asks
// when that copy lacks the version (published since) or has outlived the
// metadata TTL.
TEST_P(NPMHandlerTest, ATarballMissReadsThePackumentJustFetched) {
  // With metadata caching off, nothing is kept in the metadata cache. The proxy's clock is a local
  // the test moves by hand.
  proxy_->CacheMetadata = false;
  base::Time now = base::Now();
  proxy_->now = [&now] { return now; };
  publishPkg();
  ASSERT_EQ(send("GET", "/npm/pkg").status, 200);
  auto first = send("GET", "/npm/pkg/-/pkg-1.0.0.tgz");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "tarball of 1.0.0");
  // One packument request so far: the tarball miss did not ask again.
  EXPECT_EQ(registry.Hits("GET", "/pkg"), 1);

  // Republishes with 1.5.0, which the copy sent earlier does not list.
  publishPkg("", {}, true);
  auto patch = send("GET", "/npm/pkg/-/pkg-1.5.0.tgz");
  ASSERT_EQ(patch.status, 200) << patch.body;
  EXPECT_EQ(patch.body, "tarball of 1.5.0");
  EXPECT_EQ(registry.Hits("GET", "/pkg"), 2) << "1.5.0 was not in the copy the client was sent";

  // Six minutes on, past the five-minute metadata TTL, the packument is fetched a third time. With
  // the cooldown, the release candidate is then withheld with 404.
  now = now + base::Minute * 6;
  auto rc = send("GET", "/npm/pkg/-/pkg-3.0.0-rc.1.tgz");
  EXPECT_EQ(rc.status, cooling() ? 404 : 200) << rc.body;
  EXPECT_EQ(registry.Hits("GET", "/pkg"), 3) << "the copy outlived the metadata TTL";
}

TEST_P(NPMHandlerTest, ALinkOutsideTheRegistryIsNeverFollowed) {
  testsupport::Upstream elsewhere;
  elsewhere.Route("GET", "/pkg-1.0.0.tgz", {.status = 200, .body = "x"});
  // The packument links 1.0.0's tarball to another loopback server.
  testsupport::ServePackument(registry, "/pkg",
                              R"({"name":"pkg","time":{"1.0.0":"2020-01-01T00:00:00Z"},"versions":{"1.0.0":{"dist":{"tarball":")" +
                                  elsewhere.URL() + R"(/pkg-1.0.0.tgz"}}}})");
  auto got = send("GET", "/npm/pkg/-/pkg-1.0.0.tgz");
  EXPECT_EQ(got.status, 502);
  // The link is refused with 502, and that server receives no request.
  EXPECT_EQ(elsewhere.Hits("GET", "/pkg-1.0.0.tgz"), 0);
}

TEST_P(NPMHandlerTest, DispatchAndPassThrough) {
  // The audit endpoint upstream answers with a fixed JSON body.
  registry.Route("POST", "/-/npm/v1/security/advisories/bulk", [](net::ResponseWriter& w, net::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"ok":true})");
  });
  registry.Route("GET", "/-/v1/search?text=x", {.status = 200, .body = "found"});
  auto audit = send("POST", "/npm/-/npm/v1/security/advisories/bulk", R"({"pkg":["1.0.0"]})");
  EXPECT_EQ(audit.status, 200);
  EXPECT_EQ(audit.body, R"({"ok":true})");
  // The audit body and its Content-Type reach the registry unchanged.
  EXPECT_EQ(registry.Requests().back().body, R"({"pkg":["1.0.0"]})");
  EXPECT_EQ(registry.Requests().back().header.Get("Content-Type"), "application/json");
  // 16 MiB plus one byte, 16777217 bytes, is refused with 413.
  auto big = send("POST", "/npm/-/npm/v1/security/advisories/bulk", std::string(16 * 1024 * 1024 + 1, 'x'));
  EXPECT_EQ(big.status, 413);
  // The search request is passed through with its query string.
  EXPECT_EQ(send("GET", "/npm/-/v1/search?text=x").body, "found");

  // POST to a packument and HEAD on ping answer 405, as does a GET on another security path.
  for (auto [method, target] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"POST", "/npm/pkg"}, {"HEAD", "/npm/-/ping"}}) {
    EXPECT_EQ(send(method, target).status, 405) << method << " " << target;
  }
  EXPECT_EQ(send("GET", "/npm/-/npm/v1/security/x").status, 405);
  auto missing = send("GET", "/npm/nothing");
  EXPECT_EQ(missing.status, 404);
  // A package the registry lacks gets a JSON 404.
  EXPECT_EQ(missing.body, R"({"error":"package not found"})");
}

// A client that holds a tarball already asks with its tag or its date and
// gets 304, and HEAD is answered wherever GET is. The stored blob is not
// read for either: damaged after the first answer, it still yields a 304.
TEST_P(NPMHandlerTest, TarballsAnswerHeadAndConditionalRequests) {
  publishPkg();
  const std::string target = "/npm/pkg/-/pkg-1.0.0.tgz";
  const std::string bytes = "tarball of 1.0.0";
  // Like send, but with extra header lines.
  auto ask = [&](std::string_view method, std::string_view headers) {
    auto c = testsupport::RawConn::Dial(front.Port());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->Send(testsupport::SimpleRequest(method, target, headers)));
    auto r = c->ReadResponse(method == "HEAD");
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : testsupport::RawResponse{};
  };
  auto head = ask("HEAD", "");  // a miss: fetched and stored, no body sent
  ASSERT_EQ(head.status, 200) << head.body;
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(bytes.size()));
  auto got = ask("GET", "");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  const std::string etag(got.header.Get("ETag")), stored(got.header.Get("Last-Modified"));
  ASSERT_FALSE(etag.empty());
  ASSERT_TRUE(base::ParseHTTPDate(stored)) << stored;
  EXPECT_EQ(ask("HEAD", "").header.Get("Last-Modified"), stored);
  // 24 hours before the stored Last-Modified, so the tarball counts as modified since then.
  const std::string dayBefore = base::FormatHTTPDate(*base::ParseHTTPDate(stored) - base::Hour * 24);

  struct Case {
    std::string method, headers;
  };
  // None of these matches: a different tag, a date that does not parse, an earlier date, and a
  // different tag sent with the matching date. Each gets the full tarball.
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "If-None-Match: \"other\"\r\n"},
           {"GET", "If-Modified-Since: not a date\r\n"},
           {"GET", "If-Modified-Since: " + dayBefore + "\r\n"},
           // The tag decides when both are sent.
           {"GET", "If-None-Match: \"other\"\r\nIf-Modified-Since: " + stored + "\r\n"},
       }) {
    auto r = ask(c.method, c.headers);
    EXPECT_EQ(r.status, 200) << c.headers;
    EXPECT_EQ(r.body, bytes) << c.headers;
  }

  // Every stored file of the tarball's length gets its first byte overwritten with "#".
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir.path() / "blobs")) {
    if (!f.is_regular_file() || f.file_size() != bytes.size()) continue;
    std::fstream s(f.path(), std::ios::in | std::ios::out | std::ios::binary);
    s.put('#');
  }
  // Matches are the exact tag, its weak form, a list containing it, "*", and a date equal to
  // Last-Modified, for GET and HEAD alike. Each 304 has no body but repeats ETag and
  // Last-Modified.
  for (const Case& c : std::initializer_list<Case>{
           {"GET", "If-None-Match: " + etag + "\r\n"},
           {"GET", "If-None-Match: W/" + etag + "\r\n"},
           {"GET", "If-None-Match: \"other\", " + etag + "\r\n"},
           {"GET", "If-None-Match: *\r\n"},
           {"HEAD", "If-None-Match: " + etag + "\r\n"},
           {"GET", "If-Modified-Since: " + stored + "\r\n"},
           {"HEAD", "If-Modified-Since: " + stored + "\r\n"},
       }) {
    auto r = ask(c.method, c.headers);
    EXPECT_EQ(r.status, 304) << c.method << " " << c.headers;
    EXPECT_EQ(r.body, "") << c.headers;
    EXPECT_EQ(r.header.Get("ETag"), etag) << c.headers;
    EXPECT_EQ(r.header.Get("Last-Modified"), stored) << c.headers;
  }
  // One upstream fetch served every answer in the test.
  EXPECT_EQ(registry.Hits("GET", "/pkg/-/pkg-1.0.0.tgz"), 1);
}

TEST_P(NPMHandlerTest, NamesAreDecodedOnceAndControlBytesNeverLeave) {
  publishPkg();
  struct Case {
    std::string_view target;
    int status;
    std::string_view upstream;  // what the registry is asked for; empty: nothing
  };
  // "%2500" arrives as "%00", which is part of the name, goes upstream escaped as %2500 and finds
  // nothing there. A decoded CR, LF, tab or DEL, or bytes that are not UTF-8, are refused with 400
  // before any request, while "é" goes upstream with upper-case hex.
  for (const Case& c : std::initializer_list<Case>{
           {"/npm/ok-a%2500", 404, "/ok-a%2500"},
           {"/npm/ok%250d%250a", 404, "/ok%250d%250a"},
           {"/npm/a%20b", 404, "/a%20b"},
           {"/npm/a%0d%0ab", 400, ""},
           {"/npm/a%09b/1.0.0", 400, ""},
           {"/npm/pkg/-/pkg-1.0.0%0d.tgz", 400, ""},
           {"/npm/a%7fb/-/a%7fb-1.0.0.tgz", 400, ""},
           {"/npm/-/package/a%0db/dist-tags", 400, ""},
           {"/npm/-/npm/v1/attestations/a%0a@1.0.0", 400, ""},
           // Not UTF-8: an overlong "/", a stray continuation byte, a
           // surrogate; UTF-8 itself passes
           {"/npm/a%c0%afb", 400, ""},
           {"/npm/pkg/-/pkg-1.0.0%80.tgz", 400, ""},
           {"/npm/%ed%a0%80", 400, ""},
           {"/npm/caf%c3%a9", 404, "/caf%C3%A9"},
       }) {
    // The registry's request count before the call tells whether this target sent anything.
    const size_t before = registry.Requests().size();
    auto r = send("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    const auto seen = registry.Requests();
    if (c.upstream.empty()) {
      EXPECT_EQ(seen.size(), before) << c.target;
    } else {
      ASSERT_GT(seen.size(), before) << c.target;
      EXPECT_EQ(seen.back().target, c.upstream) << c.target;
    }
  }
}

// The memory budget: a full one answers 503 with Retry-After instead of
// reading more whole documents or bodies; an empty one lets a request in
// however large, and the bytes go back once it is answered.
TEST_P(NPMHandlerTest, AFullMemoryBudgetAnswers503WithRetryAfter) {
  // A budget of 1024 bytes with a zero-second wait.
  proxy_->Memory = membudget::Budget::New(1024, std::chrono::seconds(0));
  registry.Route("POST", "/-/npm/v1/security/advisories/bulk", {.status = 200, .body = "{}"});
  registry.Route("GET", "/pkg", {.status = 200, .body = R"({"name":"pkg","versions":{},"time":{}})"});
  const std::string audit(2048, ' ');  // twice the budget

  {
    // Charging the whole budget inside this block leaves nothing free; the hold goes back at the
    // block's end.
    membudget::Hold busy = proxy_->Memory->Charge(1024);
    for (auto [method, target, body] : std::initializer_list<std::tuple<std::string_view, std::string_view, std::string>>{
             {"POST", "/npm/-/npm/v1/security/advisories/bulk", audit}, {"GET", "/npm/pkg", ""}}) {
      auto got = send(method, target, body);
      EXPECT_EQ(got.status, 503) << target;
      EXPECT_EQ(got.header.Get("Retry-After"), std::to_string(membudget::kRetryAfterSeconds)) << target;
    }
    // The refused audit body was not forwarded.
    EXPECT_EQ(registry.Hits("POST", "/-/npm/v1/security/advisories/bulk"), 0);
  }

  // With the budget empty again, a 2048-byte body, twice the budget, is let in and forwarded
  // whole.
  EXPECT_EQ(send("POST", "/npm/-/npm/v1/security/advisories/bulk", audit).status, 200);
  EXPECT_EQ(registry.Requests().back().body, audit);
  EXPECT_EQ(send("GET", "/npm/pkg").status, 200);
}

}  // namespace
}  // namespace tarnwick::handler
