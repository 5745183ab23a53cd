// Debian versions, checked against dpkg itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"
#include "support/temp_dir.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

// A small fixed set of versions with the features that matter, and a
// deterministic random set, compared pair by pair with the system's own
// dpkg --compare-versions.
std::vector<std::string> debianSamples() {
  std::vector<std::string> v = {
      "1.0~~", "1.0~~a", "1.0~", "1.0~rc1", "1.0", "1.0a", "1.0+b1", "1.0.1", "2.0-1", "2.0-2",
      "1:0.9", "1.01", "0:1.1", "2.0-0", "1.0-1~bpo1", "1.0-1+deb12u1", "1.0-1", "1.0-1.1",
      "99999999999999999999.0", "100000000000000000000.0", "1:1.0.a-2.b", "10:1", "1.0-a-b",
      "0001.002", "1.0+~", "1.0.~", "1.0-0~", "1a.2", "1A.2", "1+.2", "1.2.3-4ubuntu0.1"};
  std::mt19937 rng(424242);
  const std::string upstreamChars = "0123456789.~+-abZ";
  const std::string revisionChars = "0123456789.~+a";
  auto pick = [&](const std::string& from, size_t n) {
    std::string s;
    std::uniform_int_distribution<size_t> d(0, from.size() - 1);
    for (size_t i = 0; i < n; ++i) s += from[d(rng)];
    return s;
  };
  std::uniform_int_distribution<int> len(0, 5), coin(0, 2);
  for (int i = 0; i < 50; ++i) {
    std::string s;
    if (coin(rng) == 0) s += std::to_string(coin(rng)) + ":";
    s += std::to_string(i % 4) + pick(upstreamChars, len(rng));
    if (coin(rng) != 0) s += "-" + std::to_string(coin(rng)) + pick(revisionChars, len(rng));
    if (s.back() == '-') s += "1";
    v.push_back(s);
  }
  return v;
}

// Asks dpkg about each (a, op, b) claim, eight processes at a time, and
// returns whether each claim holds.
std::vector<bool> dpkgConfirm(const std::vector<std::array<std::string, 3>>& claims) {
  const std::filesystem::path dir = testsupport::MakeTempDir("tw-dpkg-");
  if (dir.empty()) return {};
  const std::string path = (dir / "claims").string();
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return {};
  for (size_t i = 0; i < claims.size(); ++i) {
    fprintf(f, "%zu %s %s %s\n", i, claims[i][0].c_str(), claims[i][1].c_str(), claims[i][2].c_str());
  }
  fclose(f);
  std::string cmd = std::string("xargs -P 8 -L 1 sh -c 'if dpkg --compare-versions \"$2\" \"$3\" "
                                "\"$4\"; then echo \"$1 1\"; else echo \"$1 0\"; fi' _ < ") +
                    path + " 2>/dev/null";
  std::vector<bool> out(claims.size(), false);
  size_t answered = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    size_t i;
    int ok;
    while (fscanf(p, "%zu %d", &i, &ok) == 2) {
      if (i < out.size()) {
        out[i] = ok == 1;
        ++answered;
      }
    }
    pclose(p);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (answered != claims.size()) return {};
  return out;
}

// Sorts the samples with our comparator and has dpkg confirm each step
// between neighbours ("lt" or "eq"). dpkg's order is a total preorder, so
// agreement on every step means agreement on every pair.
TEST(CompareDebian, AgreesWithDpkg) {
  if (access("/usr/bin/dpkg", X_OK) != 0) GTEST_SKIP() << "dpkg is not installed";
  std::vector<std::string> versions = debianSamples();
  for (const auto& v : versions) ASSERT_TRUE(validVersionForScheme(v, "deb")) << v;
  auto less = [](const std::string& a, const std::string& b) {
    return CompareWithScheme(a, b, "deb") < 0;
  };
  std::stable_sort(versions.begin(), versions.end(), less);
  for (size_t i = 0; i < versions.size(); ++i) {
    for (size_t j = i + 1; j < versions.size(); ++j) {
      ASSERT_LE(CompareWithScheme(versions[i], versions[j], "deb"), 0) << versions[i] << " vs " << versions[j];
      ASSERT_GE(CompareWithScheme(versions[j], versions[i], "deb"), 0) << versions[j] << " vs " << versions[i];
    }
  }
  std::vector<std::array<std::string, 3>> claims;
  for (size_t i = 0; i + 1 < versions.size(); ++i) {
    int c = CompareWithScheme(versions[i], versions[i + 1], "deb");
    claims.push_back({versions[i], c == 0 ? "eq" : "lt", versions[i + 1]});
  }
  std::vector<bool> confirmed = dpkgConfirm(claims);
  ASSERT_EQ(confirmed.size(), claims.size()) << "dpkg answered for every step";
  for (size_t i = 0; i < claims.size(); ++i) {
    EXPECT_TRUE(confirmed[i]) << "dpkg disagrees: " << claims[i][0] << ' ' << claims[i][1] << ' '
                              << claims[i][2];
  }
}

TEST(CompareDebian, Order) {
  ExpectOrdered("deb", {"1.0~~", "1.0~~a", "1.0~", "1.0~rc1", "1.0", "1.0a", "1.0+b1", "1.0.1",
                        "2.0-1", "2.0-2", "99999999999999999999", "100000000000000000000",
                        "1:0.9", "99999999999999999999:0", "100000000000000000000:0"});
  ExpectEquivalent("debian", {"2.0", "2.0-0", "0:2.0", ":2.0-0", "02.0-00"});
  ExpectEquivalent("deb", {"1.01", "1.1", "1.001"});
  // Not valid Debian versions, but still ordered without failing.
  EXPECT_EQ(CompareWithScheme("abc", "1.0", "deb"), 1);  // letters sort above digits' stop
  EXPECT_EQ(CompareWithScheme("x:1.0", "1.0", "deb"), 1);  // "x" reads as a one-digit epoch
}

}  // namespace
}  // namespace tarnwick::vers
