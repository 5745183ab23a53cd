// The stats command and the dispatch, run as the built program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "cmd/proxy/commands.h"
#include "store/database/db.h"

namespace tarnwick::cmd {
namespace {

// Makes a unique directory under TW_TEST_TMP, or under /tmp when that is unset or empty. mkdtemp
// fills in the XXXXXX inside tmpl's buffer, so tmpl then holds the created path. On failure it
// returns an empty string, which SetUp turns into a fatal assertion.
std::string tempDir() {
  const char* base = std::getenv("TW_TEST_TMP");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/cmd-XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Reads a whole file into a string; if the file cannot be opened, nothing is read.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// status stays -1 when the shell did not exit normally.
struct Outcome {
  int status = -1;
  std::string out, err;
};

class StatsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir();
    ASSERT_FALSE(dir.empty());
  }
  // Removes the database and the captured output files along with the directory.
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Runs the program in the temp dir with the given arguments (and
  // environment assignments before them), with the database variables of
  // the caller removed.
  Outcome run(const std::string& args, const std::string& env = "") {
    // cd makes relative paths such as ./cache land in the temp dir. env -u strips the caller's
    // database variables, so only the assignments in `env` apply. Standard output and standard
    // error go to files in the temp dir, which are read back afterwards. Arguments are pasted in
    // unquoted, so tests quote paths themselves.
    std::string cmd = fmt::format(
        "cd '{}' && env -u PROXY_DATABASE_DRIVER -u PROXY_DATABASE_PATH -u PROXY_DATABASE_URL {} '{}' {} >'{}/out' "
        "2>'{}/err'",
        dir, env, TW_PROXY_BINARY, args, dir, dir);
    int st = std::system(cmd.c_str());
    // WEXITSTATUS is only meaningful after a normal exit; death by a signal is reported as -1.
    return Outcome{WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(dir + "/out"), slurp(dir + "/err")};
  }

  // Creates the database at dir/proxy.db; if populated is true, it adds four artifacts in three
  // packages across three ecosystems. If opening fails, the failure is recorded and the path is
  // still returned.
  std::string db(bool populated) {
    std::string path = dir + "/proxy.db";
    auto h = database::OpenOrCreate(path);
    EXPECT_TRUE(h) << h.error().Message();
    if (!h || !populated) return path;
    base::Time t = base::Time(std::chrono::seconds(1'700'000'000 + 9 * 3600 + 5 * 60 + 7));  // 2023-11-15 07:18:27
    // Each call inserts the package (ignored if it already exists, so left-pad's second version
    // reuses it), then one version and one artifact with file name 'f' and storage path 'p'.
    auto add = [&](const std::string& eco, const std::string& name, const std::string& ver, int64_t size,
                   int64_t hits, base::Time at) {
      std::string purl = fmt::format("pkg:{}/{}", eco, name);
      EXPECT_TRUE((*h)->Exec("INSERT INTO packages (purl, ecosystem, name) VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                             {purl, eco, name}));
      EXPECT_TRUE((*h)->Exec("INSERT INTO versions (purl, package_purl) VALUES (?, ?)", {purl + "@" + ver, purl}));
      EXPECT_TRUE((*h)->Exec("INSERT INTO artifacts (version_purl, filename, upstream_url, storage_path, size, "
                             "hit_count, fetched_at) VALUES (?, 'f', '', 'p', ?, ?, ?)",
                             {purl + "@" + ver, size, hits, at}));
    };
    // Totals: size 1536+512+1048576+100 = 1050724 bytes and hits 12+3+40+1 = 56. left-pad adds up
    // to 15 hits and 2048 bytes (2.0 KB). The serde entry has the fewest hits and is the oldest,
    // so -popular 2 and -recent 3 both leave it out. Its angle brackets exercise JSON escaping.
    add("npm", "left-pad", "1.3.0", 1536, 12, t);
    add("npm", "left-pad", "1.2.0", 512, 3, t - base::Hour);
    add("pypi", "requests", "2.31.0", 1048576, 40, t - base::Minute);
    add("cargo", "<serde>", "1.0.0", 100, 1, t - 2 * base::Hour);
    return path;
  }

  std::string dir;
};

TEST_F(StatsCommand, AnEmptyDatabase) {
  std::string path = db(false);
  Outcome r = run(fmt::format("stats -database-path '{}'", path));
  EXPECT_EQ(r.status, 0) << r.err;
  // With no rows, the text output omits the ecosystem, popular and recent sections, while the JSON
  // output shows them empty.
  EXPECT_EQ(r.out,
            "Cache Statistics\n================\n\n"
            "Packages:   0\nVersions:   0\nArtifacts:  0\nTotal size: 0 B\nTotal hits: 0\n");
  // Both spellings are accepted: a single dash with a space, and a double dash with =.
  r = run(fmt::format("stats --json --database-path='{}'", path));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"packages\": 0,\n  \"versions\": 0,\n  \"artifacts\": 0,\n  \"total_size_bytes\": 0,\n"
            "  \"total_hits\": 0,\n  \"ecosystems\": {},\n  \"popular\": [],\n  \"recent\": []\n}\n");
}

TEST_F(StatsCommand, APopulatedDatabase) {
  std::string path = db(true);
  // The ecosystem section counts packages, not versions, so npm shows 1 despite two left-pad
  // versions. Popular entries add up hits and sizes per package. Recent entries list versions
  // newest first, with the time cut to the minute.
  Outcome r = run(fmt::format("stats -popular 2 -recent 3 -database-path '{}'", path));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Cache Statistics\n================\n\n"
            "Packages:   3\nVersions:   4\nArtifacts:  4\nTotal size: 1.0 MB\nTotal hits: 56\n"
            "\nPackages by ecosystem:\n"
            "  cargo      1\n  npm        1\n  pypi       1\n"
            "\nMost popular packages:\n"
            "   1. pypi/requests (40 hits, 1.0 MB)\n"
            "   2. npm/left-pad (15 hits, 2.0 KB)\n"
            "\nRecently cached:\n"
            "  npm/left-pad@1.3.0 (2023-11-15 07:18, 1.5 KB)\n"
            "  pypi/requests@2.31.0 (2023-11-15 07:17, 1.0 MB)\n"
            "  npm/left-pad@1.2.0 (2023-11-15 06:18, 512 B)\n");
  r = run(fmt::format("stats -json -popular 1 -recent 1 -database-path '{}'", path));
  EXPECT_EQ(r.status, 0) << r.err;
  // JSON keeps raw byte counts and the seconds of cached_at, and lists ecosystems in name order.
  EXPECT_EQ(r.out,
            "{\n  \"packages\": 3,\n  \"versions\": 4,\n  \"artifacts\": 4,\n  \"total_size_bytes\": 1050724,\n"
            "  \"total_hits\": 56,\n  \"ecosystems\": {\n    \"cargo\": 1,\n    \"npm\": 1,\n    \"pypi\": 1\n  },\n"
            "  \"popular\": [\n    {\n      \"ecosystem\": \"pypi\",\n      \"name\": \"requests\",\n"
            "      \"hits\": 40,\n      \"size_bytes\": 1048576\n    }\n  ],\n"
            "  \"recent\": [\n    {\n      \"ecosystem\": \"npm\",\n      \"name\": \"left-pad\",\n"
            "      \"version\": \"1.3.0\",\n      \"cached_at\": \"2023-11-15 07:18:27\",\n"
            "      \"size_bytes\": 1536\n    }\n  ]\n}\n");
  // Names are escaped as JSON text, HTML characters included.
  r = run(fmt::format("stats -json -popular 0 -recent 10 -database-path '{}'", path));
  EXPECT_NE(r.out.find("\"name\": \"\\u003cserde\\u003e\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"popular\": [],"), std::string::npos) << r.out;
}

TEST_F(StatsCommand, FailuresAndTheEnvironment) {
  std::string path = db(true);
  std::string missing = dir + "/none/proxy.db";
  // Notes on the cases: PROXY_DATABASE_PATH overrides the -database-path flag. The capitalised
  // driver name falls back to file handling and reports the missing file. "not a database" points
  // at the program binary, an existing file that cannot be opened as a database.
  struct Case {
    const char* name;
    std::string args, env;
    int status;
    std::string err;  // a part of standard error
  } cases[] = {
      {"missing file", fmt::format("stats -database-path '{}'", missing), "", 1,
       fmt::format("database not found: {}\nrun 'proxy serve' first to create the database\n", missing)},
      {"environment beats the flag", fmt::format("stats -database-path '{}'", path),
       fmt::format("PROXY_DATABASE_PATH='{}'", missing), 1, "database not found: " + missing},
      {"postgres without a URL", "stats -database-driver postgres", "", 1,
       "database-url is required for postgres driver\n"},
      {"Postgres is SQLite", fmt::format("stats -database-driver Postgres -database-path '{}'", missing), "", 1,
       "database not found"},
      {"bad postgres URL", "stats -database-driver postgres -database-url 'postgres://x:1/?bogus=1'", "", 1,
       "error opening database: "},
      {"not a database", fmt::format("stats -database-path '{}'", TW_PROXY_BINARY), "", 1, "error opening database: "},
      {"unknown flag", "stats -bogus", "", 2, "flag provided but not defined: -bogus"},
      {"help", "stats -h", "", 0, "tarnwick proxy - Show cache statistics\n\nUsage: proxy stats [flags]\n\nFlags:\n"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    // Standard output stays empty in every case, help included, because help text goes to standard
    // error.
    EXPECT_EQ(r.out, "") << c.name;
  }
  // The missing-path cases named dir/none/proxy.db, so not even its parent directory may appear.
  EXPECT_FALSE(std::filesystem::exists(dir + "/none")) << "a missing database must not be created";
  // With no flag, the path from the environment alone finds the populated database.
  Outcome r = run("stats", fmt::format("PROXY_DATABASE_PATH='{}'", path));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(StatsCommand, DispatchVersionAndUsage) {
  // An invalid driver in the environment makes a server started by mistake
  // stop at once (status 1) rather than serve on :8080.
  for (const char* flag : {"-version", "--version", "version", "serve -version"}) {
    // Version requests print and exit with 0 before the bad driver is looked at, even after
    // "serve".
    Outcome r = run(flag, "PROXY_DATABASE_DRIVER=mysql");
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.out, "proxy v0.11.0 (unknown)\n") << flag;
  }
  // Every help spelling prints the top-level usage to standard error and exits with 0.
  for (const char* flag : {"-h", "-help", "--help", "help"}) {
    Outcome r = run(flag, "PROXY_DATABASE_DRIVER=mysql");
    EXPECT_EQ(r.status, 0) << flag;
    EXPECT_EQ(r.err,
              "tarnwick proxy - Package registry caching proxy\n\nUsage: proxy [command] [flags]\n\nCommands:\n"
              "  serve    Start the proxy server (default)\n  stats    Show cache statistics\n"
              "  mirror   Pre-populate cache from PURLs, SBOMs, or registries\n"
              "  hosted   Push, list or delete packages on a running proxy\n\n"
              "Run 'proxy <command> -help' for more information on a command.\n\n"
              "Global Flags:\n  -version   Print version and exit\n  -help      Show this help message\n")
        << flag;
  }
  // Every way to serve reaches its configuration check; an invalid driver
  // from the environment stops it there instead of serving.
  for (const char* args : {"", "serve", "-listen :0"}) {
    Outcome r = run(args, "PROXY_DATABASE_DRIVER=mysql");
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err.find("invalid configuration: "), std::string::npos) << args << ": " << r.err;
  }
  // An unknown serve flag exits with 2, the flag-parse status, not 1.
  EXPECT_EQ(run("serve -nonsense").status, 2);
  // A word that is neither a command nor a flag (a typo, a word after the
  // flags) is refused with the usage before any configuration is read; it
  // once started a server on :8080 with ./cache in the working directory.
  struct Word {
    const char* args;
    const char* errStart;
    const char* usage;
  };
  // "Serve" shows that command names are matched case-sensitively. A stray word after "serve" or
  // after its flags is refused by serve with its own usage.
  for (const Word& c : {Word{"bogus-command", "proxy: unknown command \"bogus-command\"\n\n", "Usage: proxy [command]"},
                        Word{"Serve", "proxy: unknown command \"Serve\"\n\n", "Usage: proxy [command]"},
                        Word{"serve help", "proxy serve: unexpected argument \"help\"\n", "Usage: proxy serve [flags]"},
                        Word{"-listen :0 8080", "proxy serve: unexpected argument \"8080\"\n", "Usage: proxy serve [flags]"}}) {
    Outcome r = run(c.args, "PROXY_DATABASE_DRIVER=mysql");
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << c.args << ": " << r.err;
    EXPECT_NE(r.err.find(c.usage), std::string::npos) << c.args << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/cache")) << c.args;
  }
}

// Sizes below 1024 print as whole bytes, negative ones too; from there each unit is 1024 times the
// last, shown with one decimal. 1048575 is one byte short of 1024*1024, so it stays in KB and
// rounds to 1024.0. 1099511627776 is 1024^4, so three halves of it is 1.5 TB.
TEST(FormatSize, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},          {-5, "-5 B"},           {1023, "1023 B"},
               {1024, "1.0 KB"},    {1536, "1.5 KB"},       {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {1099511627776LL * 3 / 2, "1.5 TB"}};
  for (const Case& c : cases) EXPECT_EQ(formatSize(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace tarnwick::cmd
