// The streaming repodata filter on its own: what it keeps, in what order,
// how records are read, and how it fails.
#include "handlers/conda/repodata_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>


namespace tarnwick::conda {
namespace {

// Runs filterRepodataWith over the document through a string reader and returns everything it
// wrote, or its error.
base::Result<std::string> filter(std::string doc, const repodataRecordTest& withhold) {
  base::ReadCloserPtr in = base::NewStringReader(std::move(doc));
  base::StringWriter out;
  if (auto st = filterRepodataWith(*in, out, withhold); !st) return base::Fail(st.error());
  return out.buf;
}

TEST(CondaRepodataFilter, DropsWithheldRecordsAndCopiesEverythingElse) {
  const std::string doc = R"({ "info": {"subdir": "linux-64",  "base_url": "x"},
    "packages": {"b-1.0-0.tar.bz2": {"name":"b", "timestamp": 5},
                 "a-1.0-0.tar.bz2": {"name":"a", "depends": ["b >=1" , "c"]}},
    "packages.conda": {"a-2.0-0.conda": {"name":"a", "version":"2.0"}, "z-1-0.conda": { "name" : "z" },
                       "a-3.0-0.conda": {"name":"a"}},
    "removed": ["old-1-0.tar.bz2"], "repodata_version": 1 }
  )";
  std::vector<std::string> asked;
  // Logs each file name the predicate is offered and withholds two of them; returning true drops
  // that record.
  auto out = filter(doc, [&](std::string_view file, std::string_view raw) {
    asked.emplace_back(file);
    return file == "a-2.0-0.conda" || file == "b-1.0-0.tar.bz2";
  });
  ASSERT_TRUE(out) << out.error().Message();
  // Kept records are their bytes as written; members keep their order.
  EXPECT_EQ(*out,
            R"({"info":{"subdir": "linux-64",  "base_url": "x"},)"
            R"("packages":{"a-1.0-0.tar.bz2":{"name":"a", "depends": ["b >=1" , "c"]}},)"
            R"("packages.conda":{"z-1-0.conda":{ "name" : "z" },"a-3.0-0.conda":{"name":"a"}},)"
            R"("removed":["old-1-0.tar.bz2"],"repodata_version":1})");
  // Only records under "packages" and "packages.conda" are offered, each once and in document
  // order. "info" and "removed" are copied with their inner spacing but never judged, while the
  // whitespace between top-level members is dropped.
  EXPECT_EQ(asked, (std::vector<std::string>{"b-1.0-0.tar.bz2", "a-1.0-0.tar.bz2", "a-2.0-0.conda", "z-1-0.conda",
                                             "a-3.0-0.conda"}));
  // "packages" may be null; "removed" is never looked into.
  EXPECT_EQ(*filter(R"({"packages":null,"removed":{"x.conda":{}}})", [](auto, auto) { return true; }),
            R"({"packages":null,"removed":{"x.conda":{}}})");
}

TEST(CondaRepodataFilter, FailsOnBrokenDocuments) {
  // Six failures: a top-level array, a records table that is an array, a document cut inside a
  // record, a second value after the first, trailing text, and the empty string.
  for (const std::string doc : {R"([1])", R"({"packages":[1]})", R"({"packages":{"a": {"name":)",
                                R"({"a":1} {"b":2})", R"({"a":1}x)", ""}) {
    EXPECT_FALSE(filter(doc, [](auto, auto) { return false; })) << doc;
  }
}

TEST(CondaRepodataEntry, ReadsNameVersionAndTimestamp) {
  struct Case {
    std::string raw;
    bool ok;
    std::string name;
    double timestamp;
  };
  // Keys match regardless of case, a missing or null timestamp reads as 0, and a document of null
  // yields empty fields. A text or boolean timestamp, one too large for a double such as 1e400, or
  // a name that is not text all fail.
  const std::vector<Case> cases = {
      {R"({"name":"numpy","version":"1.0","timestamp":1700000000123,"other":[1]})", true, "numpy", 1700000000123},
      {R"({"name":"numpy"})", true, "numpy", 0},
      {R"({"name":"numpy","timestamp":null})", true, "numpy", 0},
      {R"({"name":"numpy","timestamp":1.5e12})", true, "numpy", 1.5e12},
      {R"({"NAME":"numpy"})", true, "numpy", 0},
      {R"({"timestamp":5})", true, "", 5},
      {R"({"name":"numpy","timestamp":"1700000000000"})", false, "", 0},
      {R"({"name":"numpy","timestamp":true})", false, "", 0},
      {R"({"name":"numpy","timestamp":1e400})", false, "", 0},
      {R"({"name":7})", false, "", 0},
      {R"(null)", true, "", 0},
  };
  for (const Case& c : cases) {
    auto got = decodeRepodataEntry(c.raw);
    ASSERT_EQ(bool(got), c.ok) << c.raw;
    if (!got) continue;
    EXPECT_EQ(got->Name, c.name) << c.raw;
    EXPECT_EQ(got->Timestamp, c.timestamp) << c.raw;
  }
}

TEST(CondaPublishTime, CutsMillisecondsAndRefusesWhatNoTimeHolds) {
  struct Case {
    double ms;
    std::optional<int64_t> wantSeconds;
  };
  // Milliseconds are cut toward zero: 1'700'000'000'999 gives 1'700'000'000 and -5'000 gives -5.
  // Yet 999 gives 0 seconds while 0 itself is refused. For 9.0e18 ms, 9.0e15 s makes 9.0e24 ns,
  // more than int64 holds.
  const std::vector<Case> cases = {
      {1'700'000'000'999, 1'700'000'000},
      {1'700'000'000'000, 1'700'000'000},
      {0, std::nullopt},
      {999, 0},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {1e300, std::nullopt},
      {9.3e18, std::nullopt},
      {9.0e18, std::nullopt},  // whole seconds, but past the year 2262
      {-5'000, -5},
  };
  for (const Case& c : cases) {
    auto got = condaPublishTime(c.ms);
    ASSERT_EQ(got.has_value(), c.wantSeconds.has_value()) << c.ms;
    // Compares nanoseconds, so each expected second count is scaled by 1e9.
    if (got) EXPECT_EQ(got->UnixNano(), *c.wantSeconds * 1'000'000'000) << c.ms;
  }
}

}  // namespace
}  // namespace tarnwick::conda
