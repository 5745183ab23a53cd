// The failures kept behind the error counters: how many, in what order,
// under which series, and with what left of URLs that may carry secrets.
#include "core/metrics/failures.h"

#include <gtest/gtest.h>

#include "core/metrics/metrics.h"

namespace tarnwick::metrics {
namespace {

TEST(Failures, KeepsTheNewestTwentyPerSeries) {
  for (int i = 1; i <= 21; ++i) {
    RecordStorageError("t-keep", "pkg:npm/a@" + std::to_string(i), "", "", "", {});
  }
  RecordStorageError("t-keep-other", "pkg:npm/other@1", "", "", "", {});

  auto list = RecentFailures("proxy_storage_errors_total", {{"operation", "t-keep"}});
  ASSERT_EQ(list.size(), kFailuresPerSeries);
  // Newest first; the first one recorded fell out when the 21st arrived.
  EXPECT_EQ(list.front().PURL, "pkg:npm/a@21");
  EXPECT_EQ(list.back().PURL, "pkg:npm/a@2");
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1].At, list[i].At);

  EXPECT_EQ(RecentFailures("proxy_storage_errors_total", {{"operation", "t-keep-other"}}).size(), 1u);
  EXPECT_TRUE(RecentFailures("proxy_storage_errors_total", {{"operation", "t-never"}}).empty());
  EXPECT_TRUE(RecentFailures("proxy_upstream_errors_total", {{"operation", "t-keep"}}).empty());
}

TEST(Failures, StoredWithCredentialsQueriesAndFragmentsRemoved) {
  struct Case {
    std::string_view url, error;
    std::string_view want_url, want_error;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://user:secret@registry.example:8443/pkg/a.tgz?token=abc#frag", "",
            "https://registry.example:8443/pkg/a.tgz", ""},
           {"https://registry.example/a?", "", "https://registry.example/a", ""},
           {"", "", "", ""},
           {"http://[::1", "", "(unparseable URL)", ""},
           {"", "GET https://u:p@host/x?sig=1 failed: status 500", "", "GET https://host/x failed: status 500"},
           {"", "fetching \"https://host/a?x=1\" and <git+ssh://me:pw@host/r.git#main>",
            "", "fetching \"https://host/a\" and <git+ssh://host/r.git>"},
           {"", "bad host http://[::1 here", "", "bad host (unparseable URL) here"},
           {"", "no address here: just text://", "", "no address here: just text://"},
       }) {
    std::string purl = "pkg:t/redact@" + std::string(c.url) + std::string(c.error);
    base::Error err = c.error.empty() ? base::Error() : base::Error::New(std::string(c.error));
    RecordIntegrityFailure("t-redact", purl, "a.tgz", c.url, "npm/a/a.tgz", err);
    auto list = RecentFailures("proxy_integrity_failures_total", {{"ecosystem", "t-redact"}});
    ASSERT_FALSE(list.empty());
    const Failure& f = list.front();
    EXPECT_EQ(f.PURL, purl);
    EXPECT_EQ(f.URL, c.want_url) << c.url;
    EXPECT_EQ(f.Error, c.want_error) << c.error;
    EXPECT_EQ(f.Filename, "a.tgz");
    EXPECT_EQ(f.Path, "npm/a/a.tgz");
    EXPECT_FALSE(f.At.IsZero());
  }
}

// A page that walks a gathered counter finds each series' failures from the
// sample's own family name and labels, whatever normalisation the
// recording function applied.
TEST(Failures, FoundFromTheGatheredSeries) {
  RecordScanError("GEM", "t-find", "timeout", "pkg:gem/a@1", "", "", "", base::Error::New("read timed out"));
  RecordUpstreamError("GEM", "t-find-fetch", "pkg:gem/b@1", "", "", "", {});
  auto snap = Gather();
  ASSERT_TRUE(snap);
  struct Case {
    std::string family, match_label, match_value, want_purl;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"proxy_scan_errors_total", "scanner", "t-find", "pkg:gem/a@1"},
           {"proxy_upstream_errors_total", "error_type", "t-find-fetch", "pkg:gem/b@1"},
       }) {
    bool found = false;
    for (const Sample& s : snap->Samples(c.family)) {
      if (s.Label(c.match_label) != c.match_value) continue;
      found = true;
      auto list = RecentFailures(c.family, s.Labels);
      ASSERT_EQ(list.size(), 1u) << c.family;
      EXPECT_EQ(list[0].PURL, c.want_purl);
    }
    EXPECT_TRUE(found) << c.family;
  }
}

}  // namespace
}  // namespace tarnwick::metrics
