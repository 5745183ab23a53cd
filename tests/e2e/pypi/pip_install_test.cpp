// The real pip installing through the built proxy: a loopback index serves
// a project as a source archive (built by pip from source) that depends on
// a second project published as a wheel; pip reads the index only through
// /pypi/simple/ and downloads only the links the proxy wrote. The index
// links its files absolutely, relatively into a mirror's packages/ tree, or
// as files beside its pages, as private indexes and mirrors do. A second
// install into a fresh environment, with the index gone, must come wholly
// from the proxy's caches.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/crypto.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "support/http_test_client.h"
#include "support/temp_dir.h"
#include "support/local_files.h"
#include "support/program.h"
#include "support/python_dists.h"
#include "support/upstream.h"

using testsupport::freePort;
using testsupport::slurp;

namespace {

using tarnwick::testing::TempDir;

// A build backend made of the standard library alone, so pip can build the
// source archive in its isolated environment without asking any index for
// build tools.
constexpr std::string_view kBackend = R"PY(import base64, hashlib, os, zipfile

NAME, VERSION, REQUIRES = "tw_greeter", "1.0", ["tw-colors>=2"]

def _line(path, data):
    d = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={d},{len(data)}"

def _metadata():
    lines = ["Metadata-Version: 2.1", "Name: tw-greeter", f"Version: {VERSION}"]
    lines += [f"Requires-Dist: {r}" for r in REQUIRES]
    return ("\n".join(lines) + "\n").encode()

def get_requires_for_build_wheel(config_settings=None):
    return []

def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    info = f"{NAME}-{VERSION}.dist-info"
    files = {}
    for root, _, names in os.walk(NAME):
        for n in names:
            p = os.path.join(root, n)
            with open(p, "rb") as f:
                files[p.replace(os.sep, "/")] = f.read()
    files[f"{info}/METADATA"] = _metadata()
    files[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: backend\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = [_line(p, d) for p, d in files.items()] + [f"{info}/RECORD,,"]
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()
    whl = f"{NAME}-{VERSION}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(wheel_directory, whl), "w") as z:
        for p, d in files.items():
            z.writestr(p, d)
    return whl
)PY";

enum class Links { Absolute, MirrorTree, BesideThePage };

class PipInstall : public ::testing::TestWithParam<Links> {
 protected:
  void SetUp() override {
    // The two distributions, built here so the index serves real files.
    dir.Write("src/tw_greeter-1.0/pyproject.toml",
              "[build-system]\nrequires = []\nbuild-backend = \"backend\"\nbackend-path = [\".\"]\n");
    dir.Write("src/tw_greeter-1.0/PKG-INFO", "Metadata-Version: 2.1\nName: tw-greeter\nVersion: 1.0\n");
    dir.Write("src/tw_greeter-1.0/backend.py", kBackend);
    dir.Write("src/tw_greeter-1.0/tw_greeter/__init__.py",
              "from tw_colors import PRIMARY\n\ndef greet():\n    return 'hello in ' + PRIMARY\n");
    dir.Write("make_wheel.py", testsupport::kMakeWheelScript);
    dir.Write("colors.py", "PRIMARY = 'red'\n");
    ASSERT_EQ(dir.Run("tar -C src -czf tw_greeter-1.0.tar.gz tw_greeter-1.0"), 0);
    ASSERT_EQ(dir.Run("python3 make_wheel.py tw_colors-2.1-py3-none-any.whl tw_colors tw-colors 2.1 '' colors.py"), 0);
    sdist = slurp(dir.path() / "tw_greeter-1.0.tar.gz");
    wheel = slurp(dir.path() / "tw_colors-2.1-py3-none-any.whl");
    ASSERT_FALSE(sdist.empty());
    ASSERT_FALSE(wheel.empty());

    index.emplace();
    const bool beside = GetParam() == Links::BesideThePage;
    sdistPath = beside ? "/simple/tw-greeter/tw_greeter-1.0.tar.gz" : "/packages/aa/bb/tw_greeter-1.0.tar.gz";
    wheelPath = beside ? "/simple/tw-colors/tw_colors-2.1-py3-none-any.whl"
                       : "/packages/cc/dd/tw_colors-2.1-py3-none-any.whl";
    const std::string host = index->URL();
    // How the pages write a file's link.
    auto link = [&](const std::string& path) -> std::string {
      switch (GetParam()) {
        case Links::Absolute: return host + path;
        case Links::MirrorTree: return "../.." + path;
        case Links::BesideThePage: return path.substr(path.rfind('/') + 1);
      }
      return path;
    };
    const std::string sdistLink = link(sdistPath), wheelLink = link(wheelPath);
    const std::string sdistSHA = tarnwick::base::SHA256Hex(sdist);
    const std::string wheelSHA = tarnwick::base::SHA256Hex(wheel);
    // The project pip names first answers in the JSON form when asked for
    // it, the other only ever in HTML, so both forms reach pip rewritten.
    index->Route("GET", "/simple/tw-greeter/", [=](tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) {
      if (r.Header.Get("Accept").find("application/vnd.pypi.simple.v1+json") != std::string_view::npos) {
        w.Header().Set("Content-Type", "application/vnd.pypi.simple.v1+json");
        (void)w.Write(fmt::format(
            R"({{"meta":{{"api-version":"1.0"}},"name":"tw-greeter","files":[{{"filename":"tw_greeter-1.0.tar.gz","url":"{}","hashes":{{"sha256":"{}"}}}}]}})",
            sdistLink, sdistSHA));
        return;
      }
      w.Header().Set("Content-Type", "text/html");
      (void)w.Write(fmt::format("<html><body><a href=\"{}#sha256={}\">tw_greeter-1.0.tar.gz</a></body></html>",
                                sdistLink, sdistSHA));
    });
    index->Route("GET", "/simple/tw-colors/",
                 {.status = 200,
                  .body = fmt::format("<!DOCTYPE html>\n<html><body>\n<a href=\"{}#sha256={}\">"
                                      "tw_colors-2.1-py3-none-any.whl</a><br/>\n</body></html>\n",
                                      wheelLink, wheelSHA),
                  .headers = {{"Content-Type", "text/html"}}});
    index->Route("GET", sdistPath, {.status = 200, .body = sdist});
    index->Route("GET", wheelPath, {.status = 200, .body = wheel});

    std::string cfg = dir.Write(
        "proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                  "base_url: \"http://127.0.0.1:{0}\"\n"
                                  "cache_metadata: true\n"
                                  "upstream:\n  allow_loopback: true\n  pypi: \"{1}\"\n  pypi_download: \"{1}/\"\n",
                                  port, host));
    start({"serve", "-config", cfg});
    ASSERT_TRUE(ready()) << slurp(dir.path() / "stderr");
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void start(const std::vector<std::string>& args) {
    pid = testsupport::startProgram(TW_PROXY_BINARY, dir.path(), args);
    ASSERT_GE(pid, 0);
  }

  bool ready() { return testsupport::waitListening(pid, port); }

  // A fresh environment, copied from the prepared one so each install still
  // starts from nothing of ours, pip told about nothing but the proxy's index.
  int pipInstall(std::string_view venv, std::string_view logName) {
    const std::filesystem::path env = testsupport::PipEnvironment();
    if (env.empty()) {
      ADD_FAILURE() << "python3 -m venv failed";
      return -1;
    }
    std::string cmd = fmt::format(
        "cp -a '{3}' {0} && "
        "env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL -u PIP_NO_INDEX -u PIP_REQUIRE_VIRTUALENV "
        "PIP_CONFIG_FILE=/dev/null PIP_DISABLE_PIP_VERSION_CHECK=1 "
        "{0}/bin/python -m pip install --no-cache-dir --index-url http://127.0.0.1:{1}/pypi/simple/ tw-greeter "
        ">{2} 2>&1 && "
        "{0}/bin/python -c 'import tw_greeter; print(tw_greeter.greet())' >>{2} 2>&1",
        venv, port, logName, env.string());
    return dir.Run(cmd);
  }

  TempDir dir;
  uint16_t port = freePort();
  pid_t pid = -1;
  std::optional<testsupport::Upstream> index;
  std::string sdist, wheel, sdistPath, wheelPath;
};

INSTANTIATE_TEST_SUITE_P(Links, PipInstall,
                         ::testing::Values(Links::Absolute, Links::MirrorTree, Links::BesideThePage),
                         [](const ::testing::TestParamInfo<Links>& info) -> std::string {
                           switch (info.param) {
                             case Links::Absolute: return "Absolute";
                             case Links::MirrorTree: return "MirrorTree";
                             case Links::BesideThePage: return "BesideThePage";
                           }
                           return "";
                         });

TEST_P(PipInstall, InstallsThroughTheProxyAndAgainWithTheIndexGone) {
  ASSERT_EQ(pipInstall("venv1", "pip1.log"), 0) << dir.Read("pip1.log") << slurp(dir.path() / "stderr");
  std::string out = dir.Read("pip1.log");
  EXPECT_NE(out.find("hello in red"), std::string::npos) << out;
  EXPECT_EQ(index->Hits("GET", sdistPath), 1);
  EXPECT_EQ(index->Hits("GET", wheelPath), 1);
  // pip asked for the JSON form; the index answered it for the project
  // that has one, and pip was sent there only through the proxy's links.
  bool askedJSON = false;
  for (const auto& req : index->Requests()) {
    if (req.target == "/simple/tw-greeter/") {
      askedJSON = askedJSON || req.header.Get("Accept") == "application/vnd.pypi.simple.v1+json";
    }
  }
  EXPECT_TRUE(askedJSON);

  index.reset();  // the index and its file host go away

  ASSERT_EQ(pipInstall("venv2", "pip2.log"), 0) << dir.Read("pip2.log") << slurp(dir.path() / "stderr");
  out = dir.Read("pip2.log");
  EXPECT_NE(out.find("hello in red"), std::string::npos) << out;
}

}  // namespace
