// What a Swift package registry client sends to resolve and fetch a
// dependency named by its repository URL, replayed against the built proxy
// in front of a loopback registry. No Swift toolchain installs from Debian
// 12, so the flow is scripted with the client's own Accept types: the
// identifier lookup, the release list followed through its "next" links,
// the newest release's metadata, its manifest and the alternate manifest
// for the client's Swift version, then the source archive, checked against
// the published checksum. The flow runs with the registry up, then with it
// gone and every cached document past its age.
#include <gtest/gtest.h>

#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/io.h"
#include "handlers/swift/handler.h"
#include "net/client.h"
#include "support/cached_version.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/swift_registry.h"
#include "support/temp_dir.h"

namespace {

namespace bj = boost::json;
namespace tw = tarnwick;
using tarnwick::testing::TempDir;
using testsupport::freePort;
using testsupport::slurp;

constexpr std::string_view kJSON = "application/vnd.swift.registry.v1+json";
constexpr std::string_view kManifest = "application/vnd.swift.registry.v1+swift";
constexpr std::string_view kZip = "application/vnd.swift.registry.v1+zip";

struct answer {
  int status = 0;
  std::string body;
  tw::net::Header header;
};

class SwiftRegistryFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.emplace(1);  // one release a page, so the list has "next" links
    reg->Add({"mona", "LinkedList",
              {{"1.0.0", "zip of 1.0.0", "// swift-tools-version:5.5\n", {}, ""},
               {"1.1.0", "zip of 1.1.0", "// swift-tools-version:5.5\n// 1.1.0\n",
                {{"5.7", "// swift-tools-version:5.7\n"}, {"5.9", "// swift-tools-version:5.9\n"}}, "c2lnbmF0dXJl"},
               {"2.0.0-beta.1", "zip of 2.0.0-beta.1", "// beta\n", {}, ""}},
              {"https://github.com/mona/LinkedList"}});
    const std::string cfg = dir.Write(
        "proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                          fmt::format("metadata_ttl: \"1ns\"\n"
                                      "upstream:\n  allow_loopback: true\n  swift: \"{}\"\n"
                                      "denylist:\n  packages:\n    - \"pkg:swift/github.com/mona/LinkedList@1.0.0\"\n",
                                      reg->URL()));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg}))
        << slurp(dir.path() / "stderr");
  }

  std::string base() const { return fmt::format("http://127.0.0.1:{}/swift", port); }

  answer fetch(const std::string& url, std::string_view accept, std::string_view method = "GET") {
    tw::net::Client client;
    auto req = tw::net::NewClientRequest(tw::base::Context(), method, url);
    req.Header.Set("Accept", accept);
    req.Header.Set("User-Agent", "SwiftPackageManager/5.9.0");
    auto resp = client.Do(req);
    EXPECT_TRUE(resp) << url << ": " << resp.error().Message();
    if (!resp) return {};
    auto body = tw::base::ReadAll(*resp->Body);
    (void)resp->Body->Close();
    EXPECT_EQ(resp->Header.Get("Content-Version"), "1") << url;
    return {resp->StatusCode, body ? *body : "", resp->Header};
  }

  // The target of the Link element with relation rel, or "".
  static std::string linkTo(const answer& a, std::string_view rel) {
    std::string link(a.header.Get("Link"));
    for (size_t start = 0; start < link.size();) {
      size_t end = link.find(',', start);
      if (end == std::string::npos) end = link.size();
      std::string_view element(link.data() + start, end - start);
      const size_t open = element.find('<'), close = element.find('>');
      if (open != std::string_view::npos && close != std::string_view::npos &&
          element.find("rel=\"" + std::string(rel) + "\"") != std::string_view::npos) {
        return std::string(element.substr(open + 1, close - open - 1));
      }
      start = end + 1;
    }
    return "";
  }

  // swift package resolve for a dependency on the repository, with Swift
  // 5.9: the version chosen and the archive fetched.
  std::string resolve(bool lookup) {
    if (lookup) {
      answer ids = fetch(base() + "/identifiers?url=https%3A%2F%2Fgithub.com%2Fmona%2FLinkedList", kJSON);
      EXPECT_EQ(ids.status, 200) << ids.body;
      EXPECT_EQ(ids.body, R"({"identifiers": ["mona.LinkedList"]})");
    }
    // Every page of the release list, through the proxy's own links.
    std::map<std::string, std::string> releases;
    std::string page = base() + "/mona/LinkedList";
    for (int n = 0; !page.empty() && n < 10; ++n) {
      EXPECT_TRUE(page.starts_with(base())) << page;
      answer list = fetch(page, kJSON);
      EXPECT_EQ(list.status, 200) << page << ": " << list.body;
      if (list.status != 200) return "";
      const bj::value doc = bj::parse(list.body);
      for (const auto& [v, entry] : doc.at("releases").as_object()) {
        releases[std::string(v)] = std::string(entry.at("url").as_string());
      }
      page = linkTo(list, "next");
    }
    EXPECT_EQ(releases.size(), 3u);
    // The newest release that is not a pre-release.
    const std::string version = "1.1.0";
    EXPECT_EQ(releases[version], base() + "/mona/linkedlist/1.1.0");
    answer meta = fetch(releases[version], kJSON);
    EXPECT_EQ(meta.status, 200) << meta.body;
    if (meta.status != 200) return "";
    std::string checksum;
    const bj::value metadata = bj::parse(meta.body);
    for (const auto& r : metadata.at("resources").as_array()) {
      if (r.at("name") == "source-archive") checksum = std::string(r.at("checksum").as_string());
    }
    answer manifest = fetch(releases[version] + "/Package.swift", kManifest);
    EXPECT_EQ(manifest.status, 200) << manifest.body;
    const std::string alternate(manifest.header.Get("Link"));
    EXPECT_NE(alternate.find(base() + "/mona/linkedlist/1.1.0/Package.swift?swift-version=5.9>"), std::string::npos)
        << alternate;
    answer for59 = fetch(base() + "/mona/LinkedList/1.1.0/Package.swift?swift-version=5.9", kManifest);
    EXPECT_EQ(for59.body, "// swift-tools-version:5.9\n");

    answer head = fetch(releases[version] + ".zip", kZip, "HEAD");
    EXPECT_EQ(head.status, 200) << head.body << slurp(dir.path() / "stderr");
    answer zip = fetch(releases[version] + ".zip", kZip);
    EXPECT_EQ(zip.status, 200) << zip.body;
    EXPECT_EQ(tw::base::SHA256Hex(zip.body), checksum);
    EXPECT_EQ(zip.header.Get("Digest"), tw::handler::swiftDigestHeader(checksum));
    EXPECT_EQ(zip.header.Get("Content-Disposition"), "attachment; filename=\"linkedlist-1.1.0.zip\"");
    EXPECT_EQ(zip.header.Get("X-Swift-Package-Signature"), "c2lnbmF0dXJl");
    EXPECT_EQ(head.header.Get("Digest"), zip.header.Get("Digest"));
    return version;
  }

  TempDir dir;
  uint16_t port = freePort();
  std::optional<testsupport::SwiftRegistry> reg;
  testsupport::ProxyProcess proxy;
};

TEST_F(SwiftRegistryFlow, ResolvesThroughTheProxyAndAgainWithTheRegistryGone) {
  EXPECT_EQ(resolve(true), "1.1.0");
  for (const auto& r : reg->Requests()) {
    EXPECT_NE(r.header.Get("User-Agent"), "SwiftPackageManager/5.9.0") << r.target;
    EXPECT_FALSE(r.header.Get("Accept").empty()) << r.target;
  }
  // The denylist entry named the repository; the server resolved it to the
  // registry identity when it started.
  answer denied = fetch(base() + "/mona/LinkedList/1.0.0.zip", kZip);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.header.Get("Content-Type"), "application/problem+json");
  EXPECT_EQ(reg->Hits("/mona/linkedlist/1.0.0.zip"), 0);

  auto archive = tw::handler::swiftSourceArchiveKey("mona", "linkedlist", "1.1.0");
  ASSERT_TRUE(archive);
  ASSERT_TRUE(testsupport::WaitRecorded((dir.path() / "proxy.db").string(), archive->versionPURL, archive->filename))
      << slurp(dir.path() / "stderr");
  reg->Stop();
  EXPECT_EQ(resolve(true), "1.1.0");
  answer gone = fetch(base() + "/mona/LinkedList/2.0.0-beta.1/Package.swift", kManifest);
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.body, "{\"detail\":\"upstream request failed\"}\n");
}

}  // namespace
