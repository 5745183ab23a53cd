// The real go command downloading modules through the built proxy: a
// loopback module proxy serves a module that requires a second one (both
// with capitals in their paths, so every request carries the "!" escapes),
// and a loopback checksum database signs their hashes with a test key that
// the go command verifies, reached only through the proxy's /go/sumdb/.
// A second download into fresh caches, with both services gone, must come
// wholly from the proxy.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "support/http_test_client.h"
#include "support/install_page.h"
#include "support/local_files.h"
#include "support/program.h"
#include "support/temp_dir.h"

using testsupport::freePort;
using testsupport::slurp;

namespace {

using tarnwick::testing::TempDir;

// The module proxy and the checksum database, built with the go command
// from Debian's golang-golang-x-mod-dev (its sumdb, note and dirhash
// packages), without asking any registry.
constexpr std::string_view kFakes = R"GO(// Stand-ins for a Go module proxy and a checksum database on loopback,
// for the go command's end-to-end test. Prints the proxy's URL, the
// database's URL and its verifier key on one line, then serves until killed.
package main

import (
	"archive/zip"
	"bytes"
	"crypto/rand"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"sort"
	"strings"
	"time"

	"golang.org/x/mod/module"
	"golang.org/x/mod/sumdb"
	"golang.org/x/mod/sumdb/dirhash"
	"golang.org/x/mod/sumdb/note"
)

type version struct {
	path, vers string
	published  time.Time
	files      map[string]string // file name in the module -> content
	zip        []byte
}

func (v *version) gomod() string { return v.files["go.mod"] }

func buildZip(v *version) {
	var buf bytes.Buffer
	zw := zip.NewWriter(&buf)
	names := make([]string, 0, len(v.files))
	for n := range v.files {
		names = append(names, n)
	}
	sort.Strings(names)
	for _, n := range names {
		f, _ := zw.Create(v.path + "@" + v.vers + "/" + n)
		f.Write([]byte(v.files[n]))
	}
	zw.Close()
	v.zip = buf.Bytes()
}

func hashes(v *version) (string, string) {
	prefix := v.path + "@" + v.vers + "/"
	var names []string
	for n := range v.files {
		names = append(names, prefix+n)
	}
	zh, err := dirhash.Hash1(names, func(name string) (io.ReadCloser, error) {
		return io.NopCloser(strings.NewReader(v.files[strings.TrimPrefix(name, prefix)])), nil
	})
	if err != nil {
		panic(err)
	}
	mh, err := dirhash.Hash1([]string{"go.mod"}, func(string) (io.ReadCloser, error) {
		return io.NopCloser(strings.NewReader(v.gomod())), nil
	})
	if err != nil {
		panic(err)
	}
	return zh, mh
}

func serveBytes(w http.ResponseWriter, r *http.Request, typ string, body []byte, mod time.Time) {
	w.Header().Set("Content-Type", typ)
	w.Header().Set("ETag", fmt.Sprintf("\"%x\"", len(body))+fmt.Sprintf("%d", mod.Unix()))
	http.ServeContent(w, r, "", mod, bytes.NewReader(body))
}

func main() {
	published := time.Date(2024, 1, 2, 3, 4, 5, 0, time.UTC)
	versions := []*version{
		{path: "tw.example/Acme/Greet", vers: "v1.0.0", published: published, files: map[string]string{
			"go.mod":   "module tw.example/Acme/Greet\n\ngo 1.19\n\nrequire tw.example/Acme/Colors v1.2.0\n",
			"greet.go": "package greet\n\nimport \"tw.example/Acme/Colors\"\n\nfunc Hello() string { return \"hello in \" + colors.Primary }\n",
		}},
		{path: "tw.example/Acme/Colors", vers: "v1.2.0", published: published, files: map[string]string{
			"go.mod":    "module tw.example/Acme/Colors\n\ngo 1.19\n",
			"colors.go": "package colors\n\nconst Primary = \"red\"\n",
		}},
	}
	byPath := map[string][]*version{}
	sums := map[string]string{}
	for _, v := range versions {
		buildZip(v)
		zh, mh := hashes(v)
		byPath[v.path] = append(byPath[v.path], v)
		sums[v.path+"@"+v.vers] = fmt.Sprintf("%s %s %s\n%s %s/go.mod %s\n", v.path, v.vers, zh, v.path, v.vers, mh)
	}

	mods := http.NewServeMux()
	mods.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		p := strings.TrimPrefix(r.URL.Path, "/")
		i := strings.Index(p, "/@v/")
		if i < 0 {
			http.Error(w, "not found", http.StatusNotFound)
			return
		}
		modPath, err := module.UnescapePath(p[:i])
		if err != nil {
			http.Error(w, "bad request: "+err.Error(), http.StatusBadRequest)
			return
		}
		file := p[i+4:]
		vs := byPath[modPath]
		if len(vs) == 0 {
			http.Error(w, "not found: module "+modPath+": no matching versions", http.StatusNotFound)
			return
		}
		if file == "list" {
			var list []string
			for _, v := range vs {
				list = append(list, v.vers)
			}
			serveBytes(w, r, "text/plain; charset=utf-8", []byte(strings.Join(list, "\n")+"\n"), published)
			return
		}
		for _, v := range vs {
			switch file {
			case v.vers + ".info":
				serveBytes(w, r, "application/json", []byte(fmt.Sprintf(`{"Version":%q,"Time":%q}`, v.vers, v.published.Format(time.RFC3339))), v.published)
				return
			case v.vers + ".mod":
				serveBytes(w, r, "text/plain; charset=utf-8", []byte(v.gomod()), v.published)
				return
			case v.vers + ".zip":
				serveBytes(w, r, "application/zip", v.zip, v.published)
				return
			}
		}
		http.Error(w, "not found: "+modPath+"@"+file+": invalid version: unknown revision", http.StatusNotFound)
	})

	const name = "sum.tw.example"
	skey, vkey, err := note.GenerateKey(rand.Reader, name)
	if err != nil {
		panic(err)
	}
	db := sumdb.NewServer(sumdb.NewTestServer(skey, func(path, vers string) ([]byte, error) {
		if s, ok := sums[path+"@"+vers]; ok {
			return []byte(s), nil
		}
		return nil, os.ErrNotExist
	}))

	listen := func(h http.Handler) string {
		l, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			panic(err)
		}
		go http.Serve(l, h)
		return "http://" + l.Addr().String()
	}
	fmt.Printf("%s %s %s\n", listen(mods), listen(db), vkey)
	select {}
}
)GO";

constexpr std::string_view kApp = R"GO(package main

import (
	"fmt"

	"tw.example/Acme/Greet"
)

func main() { fmt.Println(greet.Hello()) }
)GO";

class GoModDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dir.Run("command -v go >/dev/null") != 0) GTEST_SKIP() << "the go command is not installed (scripts/setup)";
    dir.Write("fakes/main.go", kFakes);
    // The build cache outlives the test, so the fakes' packages compile
    // once; without a home directory it lives in the test's own.
    ASSERT_EQ(dir.Run("cd fakes && env GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS= "
                      "GOCACHE=\"${XDG_CACHE_HOME:-${HOME:-$PWD}/.cache}/go-build\" "
                      "go build -o fakes main.go >build.log 2>&1"),
              0)
        << dir.Read("fakes/build.log");
    ASSERT_EQ(dir.Run("./fakes/fakes >fakes.out 2>fakes.err & echo $! >fakes.pid"), 0);
    fakesPid = std::stoi(dir.Read("fakes.pid"));
    // The fakes print their addresses once they listen.
    std::string line;
    while ((line = dir.Read("fakes.out")).find('\n') == std::string::npos) {
      ASSERT_EQ(::kill(fakesPid, 0), 0) << dir.Read("fakes.err");
      ::usleep(10'000);
    }
    std::istringstream in(line);
    in >> modURL >> sumURL >> verifierKey;
    ASSERT_FALSE(verifierKey.empty()) << line;

    std::string cfg = dir.Write(
        "proxy.yaml", fmt::format("listen: \"127.0.0.1:{0}\"\n"
                                  "base_url: \"http://127.0.0.1:{0}\"\n"
                                  "cache_metadata: true\n"
                                  "metadata_ttl: \"1h\"\n"
                                  "upstream:\n  allow_loopback: true\n  go: \"{1}\"\n"
                                  "  go_sumdbs:\n    sum.tw.example: \"{2}\"\n",
                                  port, modURL, sumURL));
    start({"serve", "-config", cfg});
    ASSERT_TRUE(ready()) << slurp(dir.path() / "stderr");
    // The go command is pointed at the proxy by the install page's lines,
    // run as shown.
    auto blocks = testsupport::InstallPageBlocks(port, "go");
    ASSERT_TRUE(blocks) << blocks.error().Message();
    ASSERT_EQ(blocks->size(), 1u);
    ASSERT_EQ(testsupport::LineStartingWith(*blocks, "export GOPROXY="),
              fmt::format("export GOPROXY=http://127.0.0.1:{}/go,direct", port));
    dir.Write("install-go.sh", blocks->front() + "\n");
  }

  void TearDown() override {
    stopFakes();
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }

  void stopFakes() {
    if (fakesPid > 0) {
      ::kill(fakesPid, SIGKILL);
      fakesPid = -1;
    }
  }

  void start(const std::vector<std::string>& args) {
    pid = testsupport::startProgram(TW_PROXY_BINARY, dir.path(), args);
    ASSERT_GE(pid, 0);
  }

  bool ready() { return testsupport::waitListening(pid, port); }

  // Downloads, verifies and builds the app in a fresh module cache and a
  // fresh checksum database cache, told of nothing but the proxy (the
  // "direct" fallback the page offers reaches nothing: the module host
  // does not exist).
  int download(std::string_view run) {
    dir.Write(fmt::format("{}/app/go.mod", run),
              "module tw.example/app\n\ngo 1.19\n\nrequire tw.example/Acme/Greet v1.0.0\n");
    dir.Write(fmt::format("{}/app/main.go", run), kApp);
    std::string cmd = fmt::format(
        "cd {0}/app && env -i PATH=\"$PATH\" HOME=\"$PWD/..\" GOPATH=\"$PWD/../gopath\" "
        "GOMODCACHE=\"$PWD/../modcache\" GOCACHE=\"$PWD/../gocache\" GOENV=off GO111MODULE=on "
        "GOFLAGS=-mod=mod GOSUMDB={1} GONOSUMDB= GOPRIVATE= GONOPROXY= "
        "sh -c '. ../../install-go.sh && go mod download -x && go build -o app . && ./app' >../go.log 2>&1",
        run, verifierKey);
    return dir.Run(cmd);
  }

  TempDir dir;
  uint16_t port = freePort();
  pid_t pid = -1;
  pid_t fakesPid = -1;
  std::string modURL, sumURL, verifierKey;
};

TEST_F(GoModDownload, DownloadsVerifiedModulesAndAgainWithTheUpstreamsGone) {
  ASSERT_EQ(download("run1"), 0) << dir.Read("run1/go.log") << slurp(dir.path() / "stderr");
  EXPECT_NE(dir.Read("run1/go.log").find("hello in red"), std::string::npos) << dir.Read("run1/go.log");
  // The go command verified both modules against the signed tree it was
  // sent through the proxy, and wrote their hashes.
  const std::string sums = dir.Read("run1/app/go.sum");
  EXPECT_NE(sums.find("tw.example/Acme/Greet v1.0.0 h1:"), std::string::npos) << sums;
  EXPECT_NE(sums.find("tw.example/Acme/Colors v1.2.0 h1:"), std::string::npos) << sums;
  EXPECT_FALSE(dir.Read("run1/gopath/pkg/sumdb/sum.tw.example/latest").empty());
  // The module cache names the capitals with "!", as fetched.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "run1/modcache/cache/download/tw.example/!acme/!greet/@v/v1.0.0.zip"));

  stopFakes();

  ASSERT_EQ(download("run2"), 0) << dir.Read("run2/go.log") << slurp(dir.path() / "stderr");
  EXPECT_NE(dir.Read("run2/go.log").find("hello in red"), std::string::npos) << dir.Read("run2/go.log");
  EXPECT_EQ(dir.Read("run2/app/go.sum"), sums);
}

}  // namespace
