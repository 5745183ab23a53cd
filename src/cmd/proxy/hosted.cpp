// The hosted command: a small client of a running proxy's hosted-package
// API that pushes, lists and deletes pushed packages.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fd.h"
#include "base/flags.h"
#include "base/io.h"
#include "base/json_value.h"
#include "base/time.h"
#include "base/url.h"
#include "cmd/proxy/commands.h"
#include "core/hosted/hosted.h"
#include "net/client.h"

namespace tarnwick::cmd {
namespace {

constexpr std::string_view kHostedUsage =
    "usage: proxy hosted <push|list|delete> [flags] ...\n"
    "\n"
    "  push     Push a package archive to the proxy\n"
    "  list     List pushed package archives\n"
    "  delete   Delete a pushed version, or one generic file of it";
// Read only by push and delete. List sends no Authorization header, so it works without the token.
constexpr const char* kTokenVar = "PROXY_HOSTED_TOKEN";

// One subcommand's help text, plus the inclusive range of positional arguments that parseArgs
// accepts once flags are consumed.
struct subcommand {
  std::string_view usage, description;
  size_t minArgs, maxArgs;
};
constexpr subcommand kPush{"proxy hosted push [-url URL] <ecosystem> <name> <version> <file>",
                           "Push a package archive to the proxy", 4, 4};
constexpr subcommand kList{"proxy hosted list [-url URL] <ecosystem> <name>", "List pushed package archives", 2, 2};
// The optional fourth argument names one file of the version. hostedDelete accepts it only for
// ecosystems where HostedFileInPath is true.
constexpr subcommand kDelete{"proxy hosted delete [-url URL] <ecosystem> <name> <version> [file]",
                             "Delete a pushed version, or one generic file of it", 3, 4};

struct parsed {
  std::string baseURL;
  std::vector<std::string> args;
};

base::Result<parsed> parseArgs(const subcommand& sc, const std::vector<std::string>& args) {
  const char* env = std::getenv("PROXY_URL");
  base::FlagSet fs("hosted");
  fs.SetOutput([](std::string_view) {});
  std::string* url = fs.String("url", env && *env ? env : "http://localhost:8080", "Proxy URL (env PROXY_URL)");
  if (auto st = fs.Parse(args); !st) {
    std::string block = fmt::format("tarnwick proxy - {}\n\nUsage: {}\n\nFlags:\n{}", sc.description, sc.usage,
                                    fs.Defaults());
    std::fwrite(block.data(), 1, block.size(), stderr);
    return base::Fail(base::Errorf("{}\nusage: {}", st.error(), sc.usage));
  }
  // NArg counts the positionals left after flags. For example, push given three words fails here
  // with its usage line.
  if (fs.NArg() < sc.minArgs || fs.NArg() > sc.maxArgs) return base::Fail(fmt::format("usage: {}", sc.usage));
  std::string base = *url;
  if (base.ends_with('/')) base.pop_back();
  return parsed{std::move(base), fs.Args()};
}

base::Result<std::string> requireToken() {
  const char* t = std::getenv(kTokenVar);
  // An unset variable and an empty one are refused alike.
  if (t == nullptr || *t == '\0') return base::Fail(fmt::format("{} must be set to the proxy's hosted.token", kTokenVar));
  return std::string(t);
}

// base + "/api/hosted/" + the ecosystem, each part of the name and the
// further segments, every one escaped on its own.
std::string hostedURL(std::string_view base, std::string_view ecosystem, std::string_view name,
                      const std::vector<std::string>& more) {
  // The name is cut at every '/' and each piece is escaped separately, so its slashes stay path
  // separators. Name "@scope/pkg" with more {"1.0.0"} appends PathEscape("@scope"), then "pkg",
  // then "1.0.0", each after a slash. An empty name or a trailing slash yields an empty segment.
  std::string out = fmt::format("{}/api/hosted/{}", base, base::PathEscape(ecosystem));
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    out += "/" + base::PathEscape(name.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                                       : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const std::string& m : more) out += "/" + base::PathEscape(m);
  return out;
}

// A file read from its start, closed with the reader.
class fileReader : public base::ReadCloser {
 public:
  explicit fileReader(base::UniqueFd fd) : fd_(std::move(fd)) {}
  ~fileReader() override { (void)Close(); }
  // Retries reads interrupted by a signal. A zero-byte read into a non-empty buffer means end of
  // file; an empty buffer returns 0 with no error.
  base::IOResult Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_.Get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, base::Error::New(std::strerror(errno))};
      if (n == 0 && !buf.empty()) return {0, base::ErrEOF};
      return {static_cast<size_t>(n), {}};
    }
  }
  base::Status Close() override {
    fd_.Reset();
    return base::Ok();
  }
  // Back to the start, to read the file again.
  bool Rewind() { return ::lseek(fd_.Get(), 0, SEEK_SET) == 0; }

 private:
  // Owned descriptor; both Close and the destructor reset it.
  base::UniqueFd fd_;
};

// One exchange: the answer's JSON when the status is the expected one.
base::Result<boost::json::value> doHosted(net::ClientRequest& req, int expected, bool wantBody) {
  net::Client client;
  client.Timeout = std::chrono::seconds(600);
  // Method and escaped path are kept only for error messages. An unparsable URL leaves the path
  // empty.
  std::string method = req.Method;
  std::string path;
  if (auto u = base::ParseURL(req.URL)) path = u->EscapedPath();
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error());
  // The body is read on every unexpected status, even when the caller wants none, so the server's
  // error message can be shown.
  auto body = resp->StatusCode == expected && !wantBody ? base::Result<std::string>("") : base::ReadAll(*resp->Body);
  (void)resp->Body->Close();
  if (resp->StatusCode == expected) {
    // Success without a wanted body yields a null JSON value.
    if (!wantBody) return boost::json::value();
    if (!body) return base::Fail(body.error());
    return base::json::DecodeValue(*body);
  }
  // The server's "message" is used only when the body is a JSON object whose "message" is a
  // string. Otherwise the error shows only method, path and status.
  std::string message;
  if (body) {
    if (auto v = base::json::DecodeValue(*body); v && v->is_object()) {
      if (const auto* m = v->as_object().if_contains("message"); m && m->is_string()) message = m->as_string();
    }
  }
  if (message.empty()) return base::Fail(fmt::format("{} {}: {}", method, path, resp->Status));
  return base::Fail(fmt::format("{} {}: {} ({})", method, path, message, resp->Status));
}

// Returns an empty string for a non-object, a missing key or a non-string value.
std::string str(const boost::json::value& v, std::string_view key) {
  const auto* p = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  return p && p->is_string() ? std::string(p->as_string()) : std::string();
}
// Signed and unsigned integers are cast, doubles are truncated, and anything else gives 0.
int64_t num(const boost::json::value& v, std::string_view key) {
  const auto* p = v.is_object() ? v.as_object().if_contains(key) : nullptr;
  if (p == nullptr) return 0;
  if (p->is_int64()) return p->as_int64();
  if (p->is_uint64()) return static_cast<int64_t>(p->as_uint64());
  return p->is_double() ? static_cast<int64_t>(p->as_double()) : 0;
}

// The token is checked before the file is opened. The file is read twice: once to hash and count
// bytes, then rewound and sent as the body. The query's sha256 and ContentLength therefore
// describe the bytes sent, provided the file does not change between passes.
base::Status hostedPush(const std::vector<std::string>& args) {
  auto p = parseArgs(kPush, args);
  if (!p) return base::Fail(p.error());
  auto token = requireToken();
  if (!token) return base::Fail(token.error());
  const std::string &eco = p->args[0], &name = p->args[1], &version = p->args[2], &file = p->args[3];
  base::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::Fail(fmt::format("open {}: {}", file, std::strerror(errno)));
  auto reader = std::make_unique<fileReader>(std::move(fd));
  base::Hasher h = base::Hasher::New(base::HashAlgorithm::SHA256);
  auto size = base::Copy(h, *reader);
  if (!size) return base::Fail(size.error());
  if (!reader->Rewind()) return base::Fail(fmt::format("seek {}: {}", file, std::strerror(errno)));

  std::vector<std::string> more{version};
  // For these ecosystems the file's base name becomes one more path segment: "dist/tool.tar.gz"
  // adds "tool.tar.gz".
  if (handler::HostedFileInPath(eco)) {
    size_t slash = file.rfind('/');
    more.push_back(slash == std::string::npos ? file : file.substr(slash + 1));
  }
  std::string url = hostedURL(p->baseURL, eco, name, more) + "?sha256=" + base::HexEncode(h.Sum());
  net::ClientRequest req = net::NewClientRequest(base::Context(), "PUT", url);
  req.Header.Set("Authorization", "Bearer " + *token);
  req.Header.Set("Content-Type", "application/octet-stream");
  // Lets the server answer, for example rejecting the token, before the body is transmitted.
  req.Header.Set("Expect", "100-continue");
  req.Body = std::move(reader);
  req.ContentLength = *size;
  // Expects 201 with a JSON description of the stored artifact. Fields missing from it print as
  // empty or 0.
  auto v = doHosted(req, 201, true);
  if (!v) return base::Fail(v.error());
  std::string out = fmt::format("pushed {} {}@{} as {} ({} bytes, sha256 {})\n", str(*v, "ecosystem"),
                                str(*v, "name"), str(*v, "version"), str(*v, "filename"), num(*v, "size"),
                                str(*v, "sha256"));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return base::Ok();
}

base::Status hostedList(const std::vector<std::string>& args) {
  auto p = parseArgs(kList, args);
  if (!p) return base::Fail(p.error());
  net::ClientRequest req = net::NewClientRequest(base::Context(), "GET", hostedURL(p->baseURL, p->args[0], p->args[1], {}));
  auto v = doHosted(req, 200, true);
  if (!v) return base::Fail(v.error());
  // The header row sits among the data rows, so column widths account for the titles.
  std::vector<std::array<std::string, 5>> rows{{"VERSION", "FILENAME", "SIZE", "SHA256", "PUSHED"}};
  if (const auto* arts = v->is_object() ? v->as_object().if_contains("artifacts") : nullptr;
      arts && arts->is_array()) {
    for (const auto& a : arts->as_array()) {
      std::string pushed = str(a, "pushed_at");
      // A pushed_at that parses as zoned RFC 3339 is reformatted; any other value is printed as
      // received.
      if (auto t = base::ParseRFC3339Zoned(pushed)) pushed = base::FormatRFC3339(t->time, t->offset_seconds);
      rows.push_back({str(a, "version"), str(a, "filename"), std::to_string(num(a, "size")), str(a, "sha256"),
                      pushed});
    }
  }
  // Each column's width is its longest cell. The first four columns are padded to width plus two,
  // and the last is left unpadded. With widths 7 ("VERSION") and "1.0.0" of 5, four spaces follow
  // "1.0.0".
  std::array<size_t, 5> width{};
  for (const auto& r : rows) {
    for (size_t i = 0; i < 5; i++) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < 4; i++) out += r[i] + std::string(width[i] + 2 - r[i].size(), ' ');
    out += r[4] + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return base::Ok();
}

base::Status hostedDelete(const std::vector<std::string>& args) {
  auto p = parseArgs(kDelete, args);
  if (!p) return base::Fail(p.error());
  const std::string &eco = p->args[0], &name = p->args[1], &version = p->args[2];
  std::string file = p->args.size() == 4 ? p->args[3] : "";
  // A file argument for an ecosystem without per-file paths is refused locally, before the token
  // is even looked up.
  if (!file.empty() && !handler::HostedFileInPath(eco)) {
    return base::Fail(fmt::format("only generic files can be deleted one at a time\nusage: {}", kDelete.usage));
  }
  auto token = requireToken();
  if (!token) return base::Fail(token.error());
  std::vector<std::string> more{version};
  if (!file.empty()) more.push_back(file);
  net::ClientRequest req = net::NewClientRequest(base::Context(), "DELETE", hostedURL(p->baseURL, eco, name, more));
  req.Header.Set("Authorization", "Bearer " + *token);
  // Expects 204, and the body is not read on success.
  if (auto v = doHosted(req, 204, false); !v) return base::Fail(v.error());
  std::string out = fmt::format("deleted {} {}@{}{}\n", eco, name, version, file.empty() ? "" : " " + file);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return base::Ok();
}

base::Status runHostedCommand(const std::vector<std::string>& args) {
  // No subcommand returns the usage text as the error.
  if (args.empty()) return base::Fail(std::string(kHostedUsage));
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "push") return hostedPush(rest);
  if (args[0] == "list") return hostedList(rest);
  if (args[0] == "delete") return hostedDelete(rest);
  return base::Fail(fmt::format("unknown hosted command {}\n{}", base::Quote(args[0]), kHostedUsage));
}

}  // namespace

// Every failure, including usage errors, is printed to stderr as one message and gives exit status
// 1. Success gives 0.
int runHosted(const std::vector<std::string>& args) {
  if (auto st = runHostedCommand(args); !st) {
    std::string msg = st.error().Message() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    return 1;
  }
  return 0;
}

}  // namespace tarnwick::cmd
