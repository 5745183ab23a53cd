/*
 * Tests the access log: how one entry becomes one JSON line, how the log file is opened, stamped,
 * shared between threads and closed, and how credentials, queries and fragments are stripped from
 * URLs and error text. EncodeLine is checked on its own, without a file. The other log tests call
 * Open, Write and Close on a file in a fresh temp directory and read the lines back. After Close,
 * both Write and a second Close fail with prefixed messages.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "base/time.h"
#include "config/accesslog.h"
#include "support/temp_dir.h"

namespace tarnwick::accesslog {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

// Returns each line without its newline; a file that cannot be opened gives an empty vector.
std::vector<std::string> readLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(AccessLog, LineFormat) {
  Entry request;
  // The time is written in UTC with a Z. Trailing zeros are trimmed from the fraction (123400000
  // ns becomes .1234), and the fraction is left out entirely when it is zero, as in the health
  // entry.
  request.Time = base::Time(base::Duration(1797256800123400000));
  request.Event = "request";
  request.RequestID = "r1";
  request.Method = "GET";
  request.Path = "/npm/%40scope/x";
  request.StatusCode = 200;
  request.DurationMS = 12;
  request.RemoteAddr = "127.0.0.1:5000";
  request.RemoteIP = "127.0.0.1";
  request.UserAgent = "npm/10 <x>";
  request.Client = "npm";
  request.Ecosystem = "npm";
  request.Bytes = 1024;
  EXPECT_EQ(Logger::EncodeLine(request),
            R"({"time":"2026-12-14T14:00:00.1234Z","event":"request","request_id":"r1","method":"GET",)"
            R"("path":"/npm/%40scope/x","status_code":200,"duration_ms":12,"remote_addr":"127.0.0.1:5000",)"
            R"("remote_ip":"127.0.0.1","user_agent":"npm/10 \u003cx\u003e","client":"npm","ecosystem":"npm","bytes":1024})"
            "\n");

  Entry health;
  health.Time = base::Time(base::Duration(1797256800000000000));
  health.Event = "request";
  health.Method = "GET";
  health.Path = "/health";
  EXPECT_EQ(Logger::EncodeLine(health),
            R"({"time":"2026-12-14T14:00:00Z","event":"request","method":"GET","path":"/health","duration_ms":0,"bytes":0})"
            "\n");

  Entry upstream;
  upstream.Time = health.Time;
  upstream.Event = "upstream";
  upstream.Method = "GET";
  upstream.URL = "https://registry.example.com/x";
  upstream.DurationMS = 3;
  upstream.Error = "connection refused";
  // An upstream entry carries url instead of path, and error comes after bytes.
  EXPECT_EQ(Logger::EncodeLine(upstream),
            R"({"time":"2026-12-14T14:00:00Z","event":"upstream","method":"GET","url":"https://registry.example.com/x",)"
            R"("duration_ms":3,"bytes":0,"error":"connection refused"})"
            "\n");
}

TEST(AccessLog, OpenAppendsOwnerOnly) {
  TempDir dir;
  std::string path = (dir.path() / "access.log").string();
  {
    auto log = Logger::Open(path);
    ASSERT_TRUE(log) << log.error().Message();
    // Designated initialisers leave Time at zero, which Write fills in.
    ASSERT_TRUE((*log)->Write({.Event = "request", .Method = "GET"}));
    ASSERT_TRUE((*log)->Close());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is created readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  {
    auto log = Logger::Open(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE((*log)->Write({.Event = "request", .Method = "HEAD"}));
    ASSERT_TRUE((*log)->Close());
  }
  // The second Open appends rather than truncating, so both lines remain.
  EXPECT_EQ(readLines(path).size(), 2u);

  // Missing parent directories are not created; Open fails with a prefixed error instead.
  auto missing = Logger::Open((dir.path() / "no" / "such" / "access.log").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("opening access log: ")) << missing.error().Message();
}

TEST(AccessLog, ZeroTimeIsStampedWithNow) {
  TempDir dir;
  std::string path = (dir.path() / "a.log").string();
  auto log = Logger::Open(path);
  ASSERT_TRUE(log);
  // The zero Time must be replaced at write time with a moment between these two readings.
  base::Time before = base::Now();
  ASSERT_TRUE((*log)->Write({.Event = "request", .Method = "GET"}));
  base::Time after = base::Now();
  ASSERT_TRUE((*log)->Close());
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  auto v = boost::json::parse(lines[0]);
  std::string text(v.as_object().at("time").as_string());
  EXPECT_TRUE(text.ends_with("Z")) << text;
  auto t = base::ParseRFC3339(text);
  ASSERT_TRUE(t) << text;
  EXPECT_GE(*t, before);
  EXPECT_LE(*t, after);
}

TEST(AccessLog, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  std::string path = (dir.path() / "busy.log").string();
  auto opened = Logger::Open(path);
  ASSERT_TRUE(opened);
  Logger& log = **opened;
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        Entry e;
        e.Event = "request";
        e.Method = "GET";
        // Each path carries its thread number and grows from 200 to 599 characters, so lines are
        // long. Interleaved writes would break the JSON parse or shift the per-thread counts.
        e.Path = "/t" + std::to_string(t) + "/" + std::string(static_cast<size_t>(200 + i), 'x');
        e.Bytes = i;
        ASSERT_TRUE(log.Write(std::move(e)));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(log.Close());
  auto lines = readLines(path);
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  std::map<std::string, int> perThread;
  for (const std::string& line : lines) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    std::string p(v.as_object().at("path").as_string());
    // Groups by the path up to its second slash, e.g. "/t3" for "/t3/xxx…".
    ++perThread[p.substr(0, p.find('/', 1))];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(perThread["/t" + std::to_string(t)], kLines);
}

TEST(AccessLog, WriteAfterCloseFails) {
  TempDir dir;
  auto log = Logger::Open((dir.path() / "c.log").string());
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Close());
  auto st = (*log)->Write({.Event = "request", .Method = "GET"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("writing access log: ")) << st.error().Message();
  // A second Close also fails, with its own prefix.
  EXPECT_TRUE((*log)->Close().error().Message().starts_with("closing access log: "));
}

TEST(URLWithoutSecrets, StripsUserQueryAndFragment) {
  // A null URL gives an empty string.
  EXPECT_EQ(URLWithoutSecrets(nullptr), "");
  struct Case {
    std::string in, want;
  };
  // User info, query and fragment are removed, while port and path stay. An empty query leaves no
  // trailing ?. Percent-escapes in the path are not decoded.
  for (const Case& c : std::initializer_list<Case>{
           {"https://user:pw@registry.example.com:8443/a/b?token=s#frag", "https://registry.example.com:8443/a/b"},
           {"https://registry.example.com/a?", "https://registry.example.com/a"},
           {"http://registry.example.com/%40scope/x", "http://registry.example.com/%40scope/x"},
       }) {
    auto u = base::ParseURL(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(URLWithoutSecrets(&*u), c.want) << c.in;
  }
}

TEST(ErrorWithoutSecrets, QuotedURLsLoseTheirSecrets) {
  auto u = base::ParseURL("https://user:pw@registry.example.com/a?token=s3cr3t");
  ASSERT_TRUE(u);
  // The message holds the URL twice, in full and in redacted form, and both must be replaced by
  // the stripped URL.
  std::string err = "Get \"" + u->String() + "\": dial tcp: refused; redirect from \"" + u->Redacted() + "\"";
  std::string clean = ErrorWithoutSecrets(err, *u);
  EXPECT_EQ(clean,
            "Get \"https://registry.example.com/a\": dial tcp: refused; redirect from \"https://registry.example.com/a\"");
  EXPECT_EQ(clean.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(clean.find("pw"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::accesslog
