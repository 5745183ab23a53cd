// What a conda or mamba install sends, replayed against the built proxy in
// front of a loopback channel host that answers as the public one does (a
// content network host behind its package redirects, gzip, validators).
// No conda client installs on this machine, so the flow is scripted: the
// channel's repodata with Accept-Encoding gzip and the validators of the
// last answer, the sharded index and the shards it names relative to its
// shard base, and the package files the records name, each checked
// against the record's sha256 as the client does. The flow runs with the
// channel up, then again with it gone; a second proxy runs it under the
// release cooldown.
#include <gtest/gtest.h>

#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"
#include "base/url.h"
#include "core/metadata/metadata.h"
#include "handlers/conda/msgpack.h"
#include "handlers/conda/msgpack_fixture.h"
#include "handlers/conda/shard_index.h"
#include "identity/purl/ecosystem.h"
#include "net/client.h"
#include "support/cached_version.h"
#include "support/conda_channel.h"
#include "support/local_files.h"
#include "support/proxy_process.h"
#include "support/temp_dir.h"

namespace {

namespace bj = boost::json;
namespace mp = tarnwick::conda::testing;
using namespace tarnwick;
using testsupport::freePort;
using testsupport::slurp;

constexpr std::string_view kUserAgent = "conda/24.1.2 requests/2.31.0 CPython/3.12.1 Linux/6.1.0 debian/12 glibc/2.36";

struct package {
  std::string subdir, file, name, version, bytes;
  base::Duration age;
};

class CondaChannelFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    channel.emplace();
    const base::Time now = base::Now();
    packages = {
        {"linux-64", "numpy-1.26.4-py312h8753938_0.conda", "numpy", "1.26.4", "numpy 1.26.4 .conda bytes", base::Hour * 24 * 60},
        {"linux-64", "numpy-2.0.0-py312h1234567_0.conda", "numpy", "2.0.0", "numpy 2.0.0 .conda bytes", base::Hour},
        {"noarch", "python-dateutil-2.9.0-pyhd8ed1ab_0.tar.bz2", "python-dateutil", "2.9.0", "dateutil bytes", base::Hour * 24 * 90},
    };
    for (std::string subdir : {"linux-64", "noarch"}) {
      std::string conda = "{", bz2 = "{";
      std::string shardRecords;
      std::vector<mp::kv> shardConda, shardBz2;
      for (const package& p : packages) {
        if (p.subdir != subdir) continue;
        const int64_t ms = (now - p.age).UnixNano() / 1'000'000;
        std::string& table = p.file.ends_with(".conda") ? conda : bz2;
        table += fmt::format("{}\"{}\": {{\"build\": \"0\", \"depends\": [\"python >=3.9\"], \"name\": \"{}\", "
                             "\"sha256\": \"{}\", \"size\": {}, \"subdir\": \"{}\", \"timestamp\": {}, \"version\": \"{}\"}}",
                             table.size() > 1 ? ", " : "", p.file, p.name, base::SHA256Hex(p.bytes), p.bytes.size(),
                             subdir, ms, p.version);
        channel->PutPackage("/conda-forge/" + subdir + "/" + p.file, p.bytes);
        (p.file.ends_with(".conda") ? shardConda : shardBz2)
            .push_back({mp::str8(p.file), mp::fixmap({{mp::fixstr("name"), mp::fixstr(p.name)},
                                                      {mp::fixstr("version"), mp::fixstr(p.version)},
                                                      {mp::fixstr("sha256"), mp::bin8(base::Digest(base::HashAlgorithm::SHA256, p.bytes))},
                                                      {mp::fixstr("timestamp"), mp::u64(static_cast<uint64_t>(ms))}})});
      }
      repodata[subdir] = "{\"info\": {\"subdir\": \"" + subdir + "\"}, \"packages\": " + bz2 + "}, \"packages.conda\": " +
                         conda + "}, \"removed\": [], \"repodata_version\": 1}";
      channel->Put("/conda-forge/" + subdir + "/repodata.json", repodata[subdir]);
      // One shard per package name, named by its hash, beside an index.
      std::vector<std::pair<std::string, std::string>> names;
      for (const std::string& name : {std::string("numpy"), std::string("python-dateutil")}) {
        std::vector<mp::kv> c, b;
        for (const auto& e : shardConda) if (e.first.find(name + "-") == 2) c.push_back(e);
        for (const auto& e : shardBz2) if (e.first.find(name + "-") == 2) b.push_back(e);
        if (c.empty() && b.empty()) continue;
        const std::string shard = mp::zstd(mp::fixmap({{mp::fixstr("packages"), mp::fixmap(b)}, {mp::fixstr("packages.conda"), mp::fixmap(c)}}));
        const std::string hash = base::Digest(base::HashAlgorithm::SHA256, shard);
        channel->Put("/conda-forge/" + subdir + "/shards/" + base::HexEncode(hash) + ".msgpack.zst", shard);
        names.emplace_back(name, hash);
      }
      channel->Put("/conda-forge/" + subdir + "/repodata_shards.msgpack.zst",
                  mp::zstd(mp::shardIndex({{mp::fixstr("base_url"), mp::fixstr("./")},
                                           {mp::fixstr("shards_base_url"), mp::fixstr("./shards/")}},
                                          names)));
    }
  }

  void start(bool cooling) {
    std::string cfg = dir.Write(
        "proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                  "base_url: \"http://127.0.0.1:{0}\"\n"
                                  "cache_metadata: true\n"
                                  "upstream:\n  allow_loopback: true\n  conda: \"{1}\"\n{2}",
                                  port, channel->URL(), cooling ? "cooldown:\n  ecosystems:\n    conda: \"1d\"\n" : ""));
    ASSERT_TRUE(proxy.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", cfg})) << slurp(dir.path() / "stderr");
  }

  struct answer {
    int status = 0;
    std::string body;  // decoded when it came gzipped
    net::Header header;
  };
  answer fetch(const std::string& url, std::initializer_list<std::pair<std::string_view, std::string>> headers = {}) {
    net::Client client;
    auto req = net::NewClientRequest(base::Context(), "GET", url);
    req.Header.Set("User-Agent", kUserAgent);
    req.Header.Set("Accept-Encoding", "gzip, deflate, zstd");
    for (const auto& [k, v] : headers) req.Header.Set(k, v);
    auto resp = client.Do(req);
    EXPECT_TRUE(resp) << url << ": " << resp.error().Message();
    if (!resp) return {};
    answer a{resp->StatusCode, "", resp->Header};
    auto body = base::ReadAll(*resp->Body);
    EXPECT_TRUE(body) << url;
    (void)resp->Body->Close();
    a.body = body ? *body : "";
    if (resp->Header.Get("Content-Encoding") == "gzip") a.body = *handler::gunzipBytes(a.body, 1 << 30);
    return a;
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/conda/conda-forge/", port); }

  // conda install numpy python-dateutil: each subdirectory's repodata, the
  // newest record of each wanted package, its file checked against the
  // record's sha256. Returns the files installed.
  std::vector<std::string> install() {
    std::vector<std::string> got;
    for (const auto& [subdir, want] : std::vector<std::pair<std::string, std::string>>{{"linux-64", "numpy"},
                                                                                       {"noarch", "python-dateutil"}}) {
      answer doc = fetch(base() + subdir + "/repodata.json");
      EXPECT_EQ(doc.status, 200) << subdir << ": " << doc.body;
      bj::object repo = bj::parse(doc.body).as_object();
      std::string file, sha;
      std::string best;
      for (std::string_view table : {"packages", "packages.conda"}) {
        for (const auto& [name, rec] : repo.at(table).as_object()) {
          if (rec.at("name") != want.c_str()) continue;
          const std::string version(rec.at("version").as_string());
          if (version > best) best = version, file = name, sha = std::string(rec.at("sha256").as_string());
        }
      }
      EXPECT_FALSE(file.empty()) << subdir;
      answer pkg = fetch(base() + subdir + "/" + file);
      EXPECT_EQ(pkg.status, 200) << file;
      EXPECT_EQ(base::SHA256Hex(pkg.body), sha) << file;
      got.push_back(file);
    }
    return got;
  }

  // mamba's sharded road: the index, then the shard of each name at the
  // shard base the index gives, relative to the index's URL. Returns the
  // file names the shards list for numpy.
  std::vector<std::string> shardedNumpy(std::string* cacheControl = nullptr) {
    const std::string indexURL = base() + "linux-64/repodata_shards.msgpack.zst";
    answer idx = fetch(indexURL);
    EXPECT_EQ(idx.status, 200) << idx.body;
    if (cacheControl != nullptr) *cacheControl = std::string(idx.header.Get("Cache-Control"));
    auto index = conda::decodeCondaShardIndex(idx.body);
    EXPECT_TRUE(index) << index.error().Message();
    if (!index) return {};
    const std::string shardBase = *index->infoString("shards_base_url");
    std::string hash;
    for (const auto& e : index->top) {
      if (e.key != "shards") continue;
      auto shards = conda::decodeMsgpackMap(e.value());
      EXPECT_TRUE(shards);
      if (!shards) return {};
      for (const auto& s : *shards) {
        if (s.key == "numpy") hash = std::string(*conda::msgpackBytes(s.value()));
      }
    }
    const base::URL shardURL =
        base::ParseURL(indexURL)->ResolveReference(*base::ParseURL(shardBase + base::HexEncode(hash) + ".msgpack.zst"));
    answer shard = fetch(shardURL.String());
    EXPECT_EQ(shard.status, 200) << shardURL.String();
    std::vector<std::string> files;
    const std::string plain = mp::unzstd(shard.body);
    auto top = conda::decodeMsgpackMap(plain);
    EXPECT_TRUE(top) << shardURL.String();
    if (!top) return {};
    for (const auto& t : *top) {
      auto records = conda::decodeMsgpackMap(t.value());
      EXPECT_TRUE(records) << t.key;
      if (records) for (const auto& rec : *records) files.push_back(rec.key);
    }
    return files;
  }

  bool recorded(const std::string& name, const std::string& version, const std::string& file) {
    return testsupport::WaitRecorded((dir.path() / "cache" / "proxy.db").string(),
                                     purl::MakePURLString("conda", name, version), file);
  }

  std::optional<testsupport::CondaChannel> channel;
  std::vector<package> packages;
  std::map<std::string, std::string> repodata;
  tarnwick::testing::TempDir dir;
  uint16_t port = freePort();
  testsupport::ProxyProcess proxy;
};

TEST_F(CondaChannelFlow, InstallsOnlineThenWithTheChannelGone) {
  start(false);
  const std::vector<std::string> installed = install();
  EXPECT_EQ(installed, (std::vector<std::string>{"numpy-2.0.0-py312h1234567_0.conda",
                                                  "python-dateutil-2.9.0-pyhd8ed1ab_0.tar.bz2"}));
  EXPECT_EQ(shardedNumpy().size(), 2u);

  // The index documents are the channel's bytes, with validators a client
  // can revalidate with.
  answer doc = fetch(base() + "linux-64/repodata.json");
  EXPECT_EQ(doc.body, repodata["linux-64"]);
  const std::string etag(doc.header.Get("ETag"));
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(fetch(base() + "linux-64/repodata.json", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(fetch(base() + "linux-64/repodata.json", {{"If-Modified-Since", std::string(doc.header.Get("Last-Modified"))}}).status,
            304);
  EXPECT_EQ(fetch(base() + "osx-arm64/repodata.json").status, 404);

  EXPECT_EQ(channel->Hits("/files/conda-forge/linux-64/numpy-2.0.0-py312h1234567_0.conda"), 1);
  EXPECT_TRUE(recorded("conda-forge/numpy", "2.0.0", "linux-64/numpy-2.0.0-py312h1234567_0.conda"));
  EXPECT_TRUE(recorded("conda-forge/python-dateutil", "2.9.0", "noarch/python-dateutil-2.9.0-pyhd8ed1ab_0.tar.bz2"));
  for (const auto& req : channel->Requests()) EXPECT_NE(req.header.Get("User-Agent"), kUserAgent) << req.target;

  // The channel gone: the same install from what the proxy keeps.
  channel.reset();
  EXPECT_EQ(install(), installed);
  EXPECT_EQ(shardedNumpy().size(), 2u);
  EXPECT_EQ(fetch(base() + "linux-64/repodata.json").body, repodata["linux-64"]);
}

TEST_F(CondaChannelFlow, CooldownHidesYoungPackagesFromBothRoads) {
  start(true);
  // The filtered document's ETag is remembered from its second answer on.
  const std::string url = base() + "linux-64/repodata.json";
  EXPECT_EQ(fetch(url).header.Get("ETag"), "");
  const std::string etag(fetch(url).header.Get("ETag"));
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(fetch(url, {{"If-None-Match", etag}}).status, 304);

  // numpy 2.0.0 is an hour old: the newest numpy a client can see is 1.26.4.
  EXPECT_EQ(install(), (std::vector<std::string>{"numpy-1.26.4-py312h8753938_0.conda",
                                                  "python-dateutil-2.9.0-pyhd8ed1ab_0.tar.bz2"}));
  std::string cacheControl;
  EXPECT_EQ(shardedNumpy(&cacheControl), (std::vector<std::string>{"numpy-1.26.4-py312h8753938_0.conda"}));
  EXPECT_TRUE(cacheControl.starts_with("public, max-age=")) << cacheControl;

  EXPECT_EQ(fetch(base() + "linux-64/repodata.json.bz2").status, 404);
  // Asked for by name, the young file is still served.
  EXPECT_EQ(fetch(base() + "linux-64/numpy-2.0.0-py312h1234567_0.conda").body, "numpy 2.0.0 .conda bytes");
}

}  // namespace
