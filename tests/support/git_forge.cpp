/*
 * Provides a Git helper that runs the git binary under a fixed, host-independent environment, and
 * a forge that answers every HTTP request by running git http-backend as CGI over bare
 * repositories under root(). Each request is read in full and logged into seen_, then may be held
 * by the stall event, answered by the hook or refused by a private prefix before http-backend runs
 * with its path, query, method and body. writeCGI splits the CGI output into status, headers and
 * body, and can cut the body short. The setters and serve share hook_, stall_ and private_ under
 * mu_.
 */
#include "support/git_forge.h"
#include "support/cgi_head.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/encoding.h"
#include "base/io.h"
#include "base/process.h"
#include "net/server.h"
#include "net/status.h"

namespace testsupport {

namespace base = tarnwick::base;
namespace net = tarnwick::net;

// The fixed identity and fixed dates make commit hashes repeat across runs for the same content,
// and the config variables keep the host's git configuration out. PATH falls back to /usr/bin:/bin
// when unset.
std::vector<std::string> GitEnv(const std::string& home) {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
          "HOME=" + home,
          "LC_ALL=C",
          "GIT_CONFIG_NOSYSTEM=1",
          "GIT_CONFIG_GLOBAL=/dev/null",
          "GIT_TERMINAL_PROMPT=0",
          "GIT_AUTHOR_NAME=Test",
          "GIT_AUTHOR_EMAIL=test@example.invalid",
          "GIT_COMMITTER_NAME=Test",
          "GIT_COMMITTER_EMAIL=test@example.invalid",
          "GIT_AUTHOR_DATE=2026-01-01T00:00:00Z",
          "GIT_COMMITTER_DATE=2026-01-01T00:00:00Z"};
}

std::string Git(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                int* exitCode) {
  base::Command cmd;
  auto git = base::LookPath("git");
  if (!git) {
    ADD_FAILURE() << git.error().Message();
    return {};
  }
  cmd.Path = *git;
  // -C runs git inside dir, and init.defaultBranch=main makes each new repository start on main
  // whatever git's own default is.
  cmd.Args = {"-C", dir, "-c", "init.defaultBranch=main"};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Env = GitEnv(dir);
  cmd.Env.insert(cmd.Env.end(), extraEnv.begin(), extraEnv.end());
  base::StringWriter out, err;
  cmd.Stdout = &out;
  cmd.Stderr = &err;
  auto st = base::Run(std::move(cmd));
  // With exitCode given, a failure is reported only through it: 0 on success, the process's exit
  // code when the error is an ExitStatus, -1 otherwise. Without it a failure fails the test with
  // the arguments and stderr.
  if (exitCode) {
    const auto* es = st ? nullptr : base::As<base::ExitStatus>(st.error());
    *exitCode = st ? 0 : (es ? es->Code : -1);
  } else if (!st) {
    std::string line;
    for (const auto& a : args) line += " " + a;
    ADD_FAILURE() << "git" << line << " in " << dir << ": " << st.error().Message() << "\n" << err.buf;
  }
  // Standard output is returned even when git failed.
  return out.buf;
}

GitForge::GitForge() {
  net::ServerOptions so;
  so.ReadTimeout = std::chrono::minutes(5);
  // The handler captures this, which is why the destructor closes the server before the members
  // serve uses are destroyed.
  srv_ = std::make_unique<net::Server>([this](net::ResponseWriter& w, net::Request& r) { serve(w, r); }, so);
  if (auto st = srv_->Listen("127.0.0.1:0"); !st) ADD_FAILURE() << st.error().Message();
  if (auto st = srv_->Start(); !st) ADD_FAILURE() << st.error().Message();
}

GitForge::~GitForge() { Stop(); }

void GitForge::Stop() {
  if (srv_) srv_->Close();
}

std::string GitForge::URL() const { return "http://" + srv_->Addr(); }

std::string GitForge::MakeRepo(const std::string& path) {
  // The bare repository sits under root(), which http-backend serves; the work tree sits under
  // home_ with a -work suffix, outside it. The work tree is initialised with the bare repository
  // as origin and gets a first README commit pushed there.
  const std::string bare = (root() / path).string();
  std::filesystem::create_directories(bare);
  Git(bare, {"init", "--quiet", "--bare"});
  const std::string work = (home_.path() / path).string() + "-work";
  std::filesystem::create_directories(work);
  Git(work, {"init", "--quiet"});
  Git(work, {"remote", "add", "origin", bare});
  CommitAndPush(work, "README", "first\n");
  return work;
}

void GitForge::CommitAndPush(const std::string& work, const std::string& file, const std::string& content,
                             const std::vector<std::string>& pushRefs) {
  auto p = std::filesystem::path(work) / file;
  std::filesystem::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary) << content; }
  Git(work, {"add", "--all"});
  Git(work, {"commit", "--quiet", "-m", "change " + file});
  // pushRefs follow origin, so the default pushes HEAD.
  std::vector<std::string> args{"push", "--quiet", "origin"};
  args.insert(args.end(), pushRefs.begin(), pushRefs.end());
  Git(work, args);
}

void GitForge::SetPrivate(const std::string& prefix, const std::string& user, const std::string& password) {
  std::lock_guard g(mu_);
  // Prefixes accumulate; serve checks each one, in the order added, against the request path.
  private_.emplace_back(prefix, user + ":" + password);
}

void GitForge::SetHook(Hook hook) {
  std::lock_guard g(mu_);
  hook_ = std::move(hook);
}

void GitForge::StallUntil(std::shared_ptr<base::Event> ev) {
  std::lock_guard g(mu_);
  stall_ = std::move(ev);
}

std::vector<ForgeRequest> GitForge::Requests() const {
  std::lock_guard g(mu_);
  return seen_;
}

int GitForge::Count(const std::string& method, const std::string& targetSuffix) const {
  std::lock_guard g(mu_);
  int n = 0;
  for (const auto& r : seen_) {
    std::string_view t = r.target;
    // The query is dropped from the target unless the suffix itself contains '?', so Count("GET",
    // "/info/refs") matches "/org/app.git/info/refs?service=git-upload-pack".
    if (auto q = t.find('?'); q != std::string_view::npos && targetSuffix.find('?') == std::string::npos)
      t = t.substr(0, q);
    if (r.method == method && t.ends_with(targetSuffix)) ++n;
  }
  return n;
}

namespace {

// Splits CGI output into status, headers and body.
void writeCGI(net::ResponseWriter& w, std::string_view out, int64_t cutAfter) {
  // end is where the CGI head stops and skip the length of the separator after it; the body starts
  // after both.
  const auto [end, skip] = cgiHeadEnd(out);
  if (end == std::string_view::npos) return net::Error(w, "bad CGI output", 500);
  std::string_view body = out.substr(end + skip);
  const int status = applyCGIHead(w, out.substr(0, end));
  // With a 1000-byte body and cutAfter 100, the header still declares 1000 but only 100 bytes go
  // out before the connection is aborted, so the client sees a truncated body. A cutAfter of -1,
  // or one not shorter than the body, sends it whole.
  if (cutAfter >= 0 && static_cast<size_t>(cutAfter) < body.size()) {
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    (void)w.Write(body.substr(0, static_cast<size_t>(cutAfter)));
    (void)w.Flush();
    w.Abort();
    return;
  }
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

void GitForge::serve(net::ResponseWriter& w, net::Request& r) {
  // Read in full first so the body can be logged, handed to the hook and replayed to http-backend
  // on stdin.
  auto body = base::ReadAll(*r.Body);
  ForgeRequest seen{r.Method, r.RequestURI, r.Header, body ? *body : std::string()};
  Hook hook;
  std::shared_ptr<base::Event> stall;
  std::vector<std::pair<std::string, std::string>> priv;
  {
    std::lock_guard g(mu_);
    seen_.push_back(seen);
    hook = hook_;
    stall = stall_;
    priv = private_;
  }
  // A request whose context ends before the event fires gets no answer here; it is already logged.
  if (stall && !stall->Wait(r.Context())) return;
  if (hook && hook(w, r, seen.body)) return;
  for (const auto& [prefix, cred] : priv) {
    // A plain string prefix: prefix org/secret also covers /org/secret.git and /org/secretive.
    if (!r.Path.starts_with("/" + prefix)) continue;
    if (r.Header.Get("Authorization") != "Basic " + base::Base64Std.Encode(cred)) {
      w.Header().Set("WWW-Authenticate", "Basic realm=\"forge\"");
      return net::Error(w, "Authentication required", net::StatusUnauthorized);
    }
  }
  base::Command cmd;
  cmd.Path = *base::LookPath("git");
  cmd.Args = {"http-backend"};
  cmd.Env = GitEnv(home_.path().string());
  cmd.Env.push_back("GIT_PROJECT_ROOT=" + root().string());
  // Lets http-backend serve every repository under the root without a per-repository export
  // marker.
  cmd.Env.push_back("GIT_HTTP_EXPORT_ALL=1");
  cmd.Env.push_back("PATH_INFO=" + r.Path);
  cmd.Env.push_back("QUERY_STRING=" + r.RawQuery);
  cmd.Env.push_back("REQUEST_METHOD=" + r.Method);
  cmd.Env.push_back("REMOTE_ADDR=127.0.0.1");
  if (auto v = r.Header.Get("Content-Type"); !v.empty()) cmd.Env.push_back("CONTENT_TYPE=" + std::string(v));
  // Only POSTs get a CONTENT_LENGTH, taken from the body as received.
  if (r.Method == "POST") cmd.Env.push_back("CONTENT_LENGTH=" + std::to_string(seen.body.size()));
  // Passed on so http-backend can decode a gzip-encoded body itself; the body on stdin is still
  // encoded.
  if (auto v = r.Header.Get("Content-Encoding"); !v.empty())
    cmd.Env.push_back("HTTP_CONTENT_ENCODING=" + std::string(v));
  // Leaving GIT_PROTOCOL out makes http-backend answer in protocol v0 even to a client asking for
  // v2.
  if (auto v = r.Header.Get("Git-Protocol"); !v.empty() && !v0Only_) cmd.Env.push_back("GIT_PROTOCOL=" + std::string(v));
  auto in = base::NewStringReader(seen.body);
  base::StringWriter out;
  cmd.Stdin = in.get();
  cmd.Stdout = &out;
  cmd.Ctx = r.Context();
  // A failed run becomes a 500 only when it wrote nothing; otherwise its output is relayed as it
  // is.
  if (auto st = base::Run(std::move(cmd)); !st && out.buf.empty()) {
    return net::Error(w, st.error().Message(), net::StatusInternalServerError);
  }
  // Only POST answers, the pack exchanges, are subject to CutAfter.
  const bool pack = r.Method == "POST";
  writeCGI(w, out.buf, pack ? cutAfter_.load() : -1);
}

}  // namespace testsupport
