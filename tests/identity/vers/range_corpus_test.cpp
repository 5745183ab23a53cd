// Replays the fuzzing corpora through the npm and PEP 440 range parsers so
// the inputs that once reached new code keep guarding it in every test run:
// each must parse or fail with an error, never crash or throw.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "identity/vers/parser.h"

namespace tarnwick::vers {
namespace {

std::vector<std::filesystem::path> corpusFiles(const char* name) {
  std::vector<std::filesystem::path> out;
  std::filesystem::path dir = std::filesystem::path(TW_SOURCE_DIR) / "tests" / "fuzz" / "corpus" / name;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) out.push_back(entry.path());
  }
  return out;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same split as the fuzz targets: a range text, then optionally a line
// feed and a version.
void replay(const std::string& input, std::string_view scheme) {
  std::string_view in(input), text = in, version = "1.2.3";
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    text = in.substr(0, nl);
    version = in.substr(nl + 1);
  }
  auto r = ParseNative(text, scheme);
  if (!r) {
    EXPECT_FALSE(r.error().Message().empty());
    return;
  }
  (void)r->Contains(version);
  (void)r->MinimumVersion();
  (void)r->Union(*r).Contains(version);
  (void)r->Intersect(*r).Contains(version);
}

TEST(RangeCorpus, ReplaysThroughBothParsers) {
  size_t files = 0;
  for (const char* corpus : {"npm", "pep440"}) {
    for (const auto& path : corpusFiles(corpus)) {
      SCOPED_TRACE(path.string());
      std::string input = readFile(path);
      for (std::string_view scheme : {"npm", "cargo", "pypi"}) {
        EXPECT_NO_THROW(replay(input, scheme));
      }
      files++;
    }
  }
  EXPECT_GT(files, 0u) << "no corpus under " << TW_SOURCE_DIR << "/tests/fuzz/corpus";
}

}  // namespace
}  // namespace tarnwick::vers
