// The mirror command filling the cache from PyPI package URLs, against a
// loopback index that answers the JSON API, the simple pages and the files
// as the public one does; then the server answering the real pip (download
// and install through /pypi/simple/) from that cache alone while every file
// route of the index fails.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "support/local_files.h"
#include "support/program.h"
#include "support/proxy_process.h"
#include "support/python_dists.h"
#include "support/temp_dir.h"
#include "support/upstream.h"

namespace pypi_mirror {

namespace bj = boost::json;
using testsupport::slurp;

using Outcome = testsupport::ProgramOutcome;

// The first five fields are set in SetUp. file, path and bytes are filled in after the wheel is
// built.
struct Project {
  std::string name, module, version, requirement, body;
  std::string file, path, bytes;
};


class PyPIMirror : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("python3 -m venv --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 venv is not installed";
    dir.Write("make_wheel.py", testsupport::kMakeWheelScript);
    // tw-greeter requires tw-colors>=2 and imports PRIMARY from it, so installing tw-greeter needs
    // both wheels.
    projects = {{"tw-colors", "tw_colors", "2.1", "", "PRIMARY = 'red'\n"},
                {"tw-greeter", "tw_greeter", "1.0", "tw-colors>=2",
                 "from tw_colors import PRIMARY\n\ndef greet():\n    return 'hello in ' + PRIMARY\n"}};
    for (Project& p : projects) {
      // For example, "tw_colors-2.1-py3-none-any.whl".
      p.file = fmt::format("{}-{}-py3-none-any.whl", p.module, p.version);
      // The characters at offsets 3 and 4 of the module name become a directory: "co" for
      // tw_colors and "gr" for tw_greeter. This gives
      // "/packages/co/tw_colors-2.1-py3-none-any.whl", and every such path starts with /packages/,
      // which fileHits counts.
      p.path = fmt::format("/packages/{}/{}", p.module.substr(3, 2), p.file);
      dir.Write(p.module + ".py", p.body);
      ASSERT_EQ(dir.Run(fmt::format("python3 make_wheel.py '{}' '{}' '{}' '{}' '{}' '{}.py'", p.file, p.module, p.name,
                                    p.version, p.requirement, p.module)),
                0);
      p.bytes = slurp(dir.path() / p.file);
      serve(p);
    }
    // Both the JSON API base and the download base point at the loopback index. proxy.yaml is
    // written only after every project is routed.
    dir.Write("proxy.yaml", testsupport::proxyConfigHead(port, dir.path()) +
                                fmt::format("upstream:\n  allow_loopback: true\n  pypi: \"{0}\"\n  pypi_download: \"{0}/\"\n",
                                            index.URL()));
  }

  // The JSON API, the simple page and the file of one project.
  void serve(const Project& p) {
    const std::string sha = tarnwick::base::SHA256Hex(p.bytes);
    bj::object file{{"filename", p.file},
                    {"url", index.URL() + p.path},
                    {"size", p.bytes.size()},
                    {"packagetype", "bdist_wheel"},
                    {"python_version", "py3"},
                    {"requires_python", nullptr},
                    {"upload_time", "2024-05-06T07:08:09"},
                    {"upload_time_iso_8601", "2024-05-06T07:08:09.123456Z"},
                    {"yanked", false},
                    {"digests", bj::object{{"sha256", sha}, {"md5", tarnwick::base::DigestHex(
                                                                       tarnwick::base::HashAlgorithm::MD5, p.bytes)}}}};
    bj::object doc{{"info", bj::object{{"name", p.name}, {"version", p.version}, {"summary", "a test project"}}},
                   {"releases", bj::object{{p.version, bj::array{file}}}},
                   {"urls", bj::array{file}}};
    index.Route("GET", "/pypi/" + p.name + "/json",
                {.status = 200, .body = bj::serialize(doc), .headers = {{"Content-Type", "application/json"}}});
    index.Route("GET", "/simple/" + p.name + "/",
                {.status = 200,
                 .body = fmt::format("<!DOCTYPE html>\n<html><body>\n<a href=\"{}{}#sha256={}\">{}</a><br/>\n"
                                     "</body></html>\n",
                                     index.URL(), p.path, sha, p.file),
                 .headers = {{"Content-Type", "text/html"}}});
    // Copied so the handler captures its own bytes instead of referring into the projects vector.
    const std::string bytes = p.bytes;
    index.Route("GET", p.path, [this, bytes](tarnwick::net::ResponseWriter& w, tarnwick::net::Request&) {
      if (filesDown) {
        w.WriteHeader(500);
        (void)w.Write("down");
        return;
      }
      w.Header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(bytes);
    });
  }

  // Counts file requests to the index whether they were answered or refused with 500.
  int fileHits() const {
    int n = 0;
    for (const auto& r : index.Requests()) n += r.target.starts_with("/packages/");
    return n;
  }

  Outcome mirror(const std::string& args) {
    return testsupport::runProgram(TW_PROXY_BINARY, dir.path(),
                                   fmt::format("mirror -config '{}/proxy.yaml' {}", dir.path().string(), args));
  }

  // pip told about nothing but the proxy's index, in a copy of the empty
  // environment; the log lands in <name>.log.
  int pip(std::string_view venv, std::string_view args, std::string_view then = "") {
    const std::filesystem::path env = testsupport::PipEnvironment();
    if (env.empty()) {
      ADD_FAILURE() << "python3 -m venv failed";
      return -1;
    }
    std::string cmd = fmt::format(
        "cp -a '{0}' {1} && "
        "env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL -u PIP_NO_INDEX -u PIP_REQUIRE_VIRTUALENV "
        "PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1 "
        "{1}/bin/python -m pip {2} --no-cache-dir --index-url http://127.0.0.1:{3}/pypi/simple/ tw-greeter "
        ">{1}.log 2>&1 {4}",
        env.string(), venv, args, port, then.empty() ? "" : fmt::format("&& {} >>{}.log 2>&1", then, venv));
    return dir.Run(cmd);
  }

  tarnwick::testing::TempDir dir;
  testsupport::Upstream index;
  // Written by the test body and read by the file handler that serve installs, hence atomic.
  std::atomic<bool> filesDown{false};
  std::vector<Project> projects;
  uint16_t port = testsupport::freePort();
};

TEST_F(PyPIMirror, PackageURLsFillTheCacheThatServesPipWithoutTheIndexFiles) {
  Outcome r = mirror("pkg:pypi/tw-colors@2.1 pkg:pypi/tw-greeter@1.0");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Mirror complete: 2 downloaded, 0 skipped (cached), 0 failed, ")) << r.out;
  // One file request per wheel: tw-colors and tw-greeter.
  EXPECT_EQ(fileHits(), 2);
  r = mirror("pkg:pypi/tw-colors@2.1 pkg:pypi/tw-greeter@1.0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Mirror complete: 0 downloaded, 2 skipped (cached), 0 failed, 0 B total")) << r.out;
  // A file the version lacks is named.
  r = mirror("'pkg:pypi/tw-colors@2.1?file_name=tw_colors-2.1.tar.gz'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no file matches file_name=tw_colors-2.1.tar.gz"), std::string::npos) << r.err;

  // From here on, every file request to the index answers 500.
  filesDown = true;
  testsupport::ProxyProcess serve;
  ASSERT_TRUE(serve.Start(TW_PROXY_BINARY, dir.path(), port, {"serve", "-config", (dir.path() / "proxy.yaml").string()}))
      << slurp(dir.path() / "stderr");
  ASSERT_EQ(pip("dl", "download -d downloads"), 0) << dir.Read("dl.log") << slurp(dir.path() / "stderr");
  for (const Project& p : projects) {
    EXPECT_EQ(slurp(dir.path() / "downloads" / p.file), p.bytes) << p.file;
  }
  // The install is followed by an import-and-call of tw_greeter.greet(); "hello in red" in the log
  // shows that tw-colors was installed as its dependency.
  ASSERT_EQ(pip("venv", "install", "venv/bin/python -c 'import tw_greeter; print(tw_greeter.greet())'"), 0)
      << dir.Read("venv.log") << slurp(dir.path() / "stderr");
  EXPECT_NE(dir.Read("venv.log").find("hello in red"), std::string::npos) << dir.Read("venv.log");
  // Still the two requests of the first mirror run: neither the pip download nor the pip install
  // reached the index for a file.
  EXPECT_EQ(fileHits(), 2) << "a file was asked of the index";
}

}  // namespace pypi_mirror
