// Reading figures out of a snapshot, over families a test gatherer hands in.
#include "core/metrics/snapshot.h"

#include <gtest/gtest.h>

namespace tarnwick::metrics {
namespace {

// The failing gatherer returns this one error value, so the test can check that the error
// GatherFrom wraps still identifies it through base::Is.
const base::Error errScrape = base::Error::New("collector broke");

// Returns a copy of the same families on each Gather, so every snapshot built from it sees
// identical data.
class fixedGatherer : public Gatherer {
 public:
  explicit fixedGatherer(std::vector<MetricFamily> f) : families_(std::move(f)) {}
  base::Result<std::vector<MetricFamily>> Gather() const override { return families_; }

 private:
  std::vector<MetricFamily> families_;
};

class failingGatherer : public Gatherer {
 public:
  base::Result<std::vector<MetricFamily>> Gather() const override { return base::Fail(errScrape); }
};

// counter sets only the value; hist leaves the value at its default and sets the observation count
// and sum.
Metric counter(std::vector<LabelPair> labels, double v) { return Metric{std::move(labels), v}; }
Metric hist(std::vector<LabelPair> labels, uint64_t count, double sum) {
  Metric m{std::move(labels)};
  m.SampleCount = count;
  m.SampleSum = sum;
  return m;
}

// "requests" mixes labelled series with an unlabelled one worth 7, and "latency" has an "idle"
// series that observed nothing. "empty" is a histogram with no observations, and the last family
// has an empty name.
std::vector<MetricFamily> fixture() {
  return {
      {"requests", "", MetricType::Counter,
       {counter({{"ecosystem", "pypi"}, {"status", "200"}}, 4), counter({{"ecosystem", "npm"}, {"status", "404"}}, 1),
        counter({{"ecosystem", "npm"}, {"status", "200"}}, 5), counter({}, 7)}},
      {"latency", "", MetricType::Histogram,
       {hist({{"ecosystem", "npm"}}, 3, 1.5), hist({{"ecosystem", "pypi"}}, 1, 0.5), hist({{"ecosystem", "idle"}}, 0, 0)}},
      {"quantiles", "", MetricType::Summary, {hist({}, 2, 3)}},
      {"raw", "", MetricType::Untyped, {counter({}, 2.5)}},
      {"empty", "", MetricType::Histogram, {hist({}, 0, 0)}},
      {"", "", MetricType::Gauge, {counter({}, 1)}},
  };
}

TEST(Snapshot, GatherFailureIsWrapped) {
  // GatherFrom puts "gathering metrics: " before the gatherer's message and keeps the cause
  // reachable.
  auto snap = GatherFrom(failingGatherer());
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().Message(), "gathering metrics: collector broke");
  EXPECT_TRUE(base::Is(snap.error(), errScrape));
}

TEST(Snapshot, SamplesSortedByLabelKeyWithoutReorderingTheSnapshot) {
  auto snap = GatherFrom(fixedGatherer(fixture()));
  ASSERT_TRUE(snap);
  auto first = snap->Samples("requests");
  std::vector<std::string> order;
  // A missing label reads as "", so the unlabelled series prints as "/".
  for (const Sample& s : first) order.push_back(s.Label("ecosystem") + "/" + s.Label("status"));
  // The unlabelled series has the empty key and sorts first.
  EXPECT_EQ(order, (std::vector<std::string>{"/", "npm/200", "npm/404", "pypi/200"}));
  // Index 1 is npm/200, whose value is 5.
  EXPECT_EQ(first[1].Value, 5);
  // A second call sorts a fresh copy of the same list.
  auto second = snap->Samples("requests");
  ASSERT_EQ(second.size(), 4u);
  // Index 3 is pypi/200, worth 4, so the second call returns the same order.
  EXPECT_EQ(second[3].Value, 4);

  // The pointers walk the same order without a copy, into the snapshot.
  auto sorted = snap->Sorted("requests");
  ASSERT_EQ(sorted.size(), first.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    EXPECT_EQ(sorted[i]->Labels, first[i].Labels) << i;
    EXPECT_EQ(sorted[i]->Value, first[i].Value) << i;
  }
  // Two calls hand back the same pointer, which shows Sorted points into the snapshot's own
  // storage.
  EXPECT_EQ(snap->Sorted("requests")[0], sorted[0]);
  EXPECT_TRUE(snap->Sorted("missing").empty());

  EXPECT_TRUE(snap->Samples("missing").empty());
  // A family with an empty name can still be looked up by "".
  EXPECT_EQ(snap->Samples("").size(), 1u);
  EXPECT_EQ(first[0].Label("absent"), "");
}

TEST(Snapshot, ValuesByKind) {
  auto snap = GatherFrom(fixedGatherer(fixture()));
  ASSERT_TRUE(snap);
  struct Case {
    std::string family;
    double value, sum;
    uint64_t count;
  };
  // The untyped family carries only a value (2.5), and the summary carries only a count (2) and a
  // sum (3), with a value of 0.
  for (const Case& c : std::initializer_list<Case>{{"raw", 2.5, 0, 0}, {"quantiles", 0, 3, 2}}) {
    auto samples = snap->Samples(c.family);
    ASSERT_EQ(samples.size(), 1u) << c.family;
    EXPECT_EQ(samples[0].Value, c.value) << c.family;
    EXPECT_EQ(samples[0].Sum, c.sum) << c.family;
    EXPECT_EQ(samples[0].Count, c.count) << c.family;
  }
}

TEST(Snapshot, MeansAndSums) {
  auto snap = GatherFrom(fixedGatherer(fixture()));
  ASSERT_TRUE(snap);
  // (1.5 + 0.5) / (3 + 1): observations across every label set.
  EXPECT_DOUBLE_EQ(snap->Mean("latency"), 0.5);
  // A histogram with no observations reports a mean of 0 and does not divide by zero.
  EXPECT_EQ(snap->Mean("empty"), 0);
  EXPECT_EQ(snap->Mean("missing"), 0);

  auto latency = snap->Samples("latency");
  ASSERT_EQ(latency.size(), 3u);
  // "idle" sorts before "npm" and "pypi", and its mean is 0 because its count is 0.
  EXPECT_EQ(latency[0].Label("ecosystem"), "idle");
  EXPECT_EQ(latency[0].Mean(), 0);
  // npm's mean is 1.5 / 3 = 0.5.
  EXPECT_DOUBLE_EQ(latency[1].Mean(), 0.5);

  auto by = snap->SumBy("requests", "ecosystem");
  // Values are summed per label value: npm 1 + 5 = 6, pypi 4, and the unlabelled 7 goes under "".
  EXPECT_EQ(by, (std::map<std::string, double>{{"", 7}, {"npm", 6}, {"pypi", 4}}));
  EXPECT_TRUE(snap->SumBy("missing", "ecosystem").empty());
}

}  // namespace
}  // namespace tarnwick::metrics
