// The registry under concurrent use, and what it refuses.
#include "core/metrics/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "exposition.h"

namespace tarnwick::metrics {
namespace {

TEST(Registry, RefusesRepeatedNamesAllOrNothing) {
  CounterVec a("t_a_total", "a", {});
  CounterVec b("t_b_total", "b", {});
  CounterVec a2("t_a_total", "again", {});
  Registry reg;
  Collector* first[] = {&a};
  ASSERT_TRUE(reg.Register(first));
  Collector* second[] = {&b, &a2};
  auto st = reg.Register(second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "duplicate metrics collector registration attempted: t_a_total");
  auto families = reg.Gather();
  ASSERT_TRUE(families);
  ASSERT_EQ(families->size(), 1u);  // b was not registered either
  EXPECT_EQ((*families)[0].Name, "t_a_total");
}

TEST(Registry, WrongLabelCountsAndNegativeCounterStepsAreDropped) {
  CounterVec c("t_c_total", "c", {"x"});
  c.Inc({});
  c.Inc({"a", "b"});
  c.Add({"a"}, -1);
  c.Add({"a"}, 2);
  MetricFamily f = c.Collect();
  ASSERT_EQ(f.Metrics.size(), 1u);
  EXPECT_EQ(f.Metrics[0].Value, 2);
}

// A thread finds the series it updated lately without the table: the
// series it finds must be the one of these very values and this very
// collector, also after the collector it remembered is gone and another
// took its place, and for values that are prefixes of one another.
TEST(Registry, UpdatesReachTheirOwnSeriesAcrossCollectorsAndManyLabelSets) {
  for (int round = 0; round < 2; ++round) {
    CounterVec a("t_a_total", "a", {"x", "y"});
    CounterVec b("t_b_total", "b", {"x"});
    std::map<std::string, double> want;
    for (int i = 0; i < 40; ++i) {
      const std::string x = "v" + std::to_string(i % 20);
      a.Inc({x, ""});
      a.Add({x, "y"}, 2);
      a.Add({x + "y", ""}, 4);  // the first pair's texts run together
      b.Add({x}, 8);
      want["a " + x + ","] += 1;
      want["a " + x + ",y"] += 2;
      want["a " + x + "y,"] += 4;
      want["b " + x] += 8;
    }
    std::map<std::string, double> got;
    for (const Metric& m : a.Collect().Metrics) got["a " + m.Labels[0].Value + "," + m.Labels[1].Value] = m.Value;
    for (const Metric& m : b.Collect().Metrics) got["b " + m.Labels[0].Value] = m.Value;
    EXPECT_EQ(got, want) << "round " << round;
  }
}

// Writers on existing and new series, a statistics-style deleter and a
// scraper all at once: counts come out exact and every scrape parses.
TEST(Registry, ConcurrentUpdatesDeletesAndScrapes) {
  CounterVec hits("t_hits_total", "hits", {"eco", "kind"});
  GaugeVec level("t_level", "level", {"eco"});
  HistogramVec lat("t_latency_seconds", "latency", {"eco"}, DefBuckets);
  Registry reg;
  Collector* all[] = {&hits, &level, &lat};
  ASSERT_TRUE(reg.Register(all));

  constexpr int kThreads = 4, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string own = "e" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        hits.Inc({"shared", "artifact"});
        hits.Inc({own, i % 2 ? "artifact" : "metadata"});
        lat.Observe({"shared"}, 0.01 * (i % 50));
        level.Set({own}, i);
      }
    });
  }
  std::thread deleter([&] {
    for (int i = 0; i < kRounds; ++i) level.Delete({"e" + std::to_string(i % kThreads)});
  });
  std::thread scraper([&] {
    for (int i = 0; i < 50; ++i) {
      auto families = reg.Gather();
      ASSERT_TRUE(families);
      auto parsed = expo::Parse(WriteText(*families));
      ASSERT_TRUE(parsed) << parsed.error().Message();
    }
  });
  for (auto& t : threads) t.join();
  deleter.join();
  scraper.join();

  MetricFamily f = hits.Collect();
  double shared = 0, total = 0;
  for (const Metric& m : f.Metrics) {
    total += m.Value;
    if (m.Labels[0].Value == "shared") shared = m.Value;
  }
  EXPECT_EQ(shared, kThreads * kRounds);
  EXPECT_EQ(total, 2.0 * kThreads * kRounds);
  MetricFamily h = lat.Collect();
  ASSERT_EQ(h.Metrics.size(), 1u);
  EXPECT_EQ(h.Metrics[0].SampleCount, static_cast<uint64_t>(kThreads * kRounds));
}

// Updates from more threads than the registry has shards: each scrape sees
// every observation whole (count, bucket and sum together), and a gauge set
// from many threads at once holds one of the values set, never a mix.
TEST(Registry, SeriesStayWholeWithMoreThreadsThanShards) {
  HistogramVec lat("t_whole_seconds", "latency", {}, {0.25, 1});
  GaugeVec state("t_state", "state", {"k"});
  constexpr int kThreads = 40, kRounds = 500;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        lat.Observe({}, 0.5);
        state.Set({"one"}, (t + 1) * 1000.0);
      }
    });
  }
  auto isSetValue = [](double v) { return v >= 1000 && v <= kThreads * 1000.0 && static_cast<int>(v) % 1000 == 0; };
  std::thread scraper([&] {
    while (!done.load()) {
      Metric m = lat.Collect().Metrics.at(0);
      EXPECT_EQ(m.SampleSum, 0.5 * static_cast<double>(m.SampleCount));
      EXPECT_EQ(m.Buckets.at(1).CumulativeCount, m.SampleCount);
      EXPECT_EQ(m.Buckets.at(0).CumulativeCount, 0u);
      MetricFamily g = state.Collect();
      if (!g.Metrics.empty()) {
        EXPECT_TRUE(isSetValue(g.Metrics[0].Value)) << g.Metrics[0].Value;
      }
    }
  });
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();
  EXPECT_EQ(lat.Collect().Metrics.at(0).SampleCount, static_cast<uint64_t>(kThreads * kRounds));
  EXPECT_TRUE(isSetValue(state.Collect().Metrics.at(0).Value));
}

TEST(Registry, ExpositionOfSpecialValuesAndEmptyFamilies) {
  GaugeVec g("t_special", "line one\nback\\slash", {"b", "a"});
  GaugeVec none("t_none", "never set", {"x"});
  g.Set({"2", "1"}, 1e21);
  g.Set({"1", "2"}, -0.5);
  g.Set({"3", "3"}, std::numeric_limits<double>::infinity());
  Registry reg;
  Collector* all[] = {&g, &none};
  ASSERT_TRUE(reg.Register(all));
  auto families = reg.Gather();
  ASSERT_TRUE(families);
  // Labels in name order, series by their values in that order.
  EXPECT_EQ(WriteText(*families),
            "# HELP t_special line one\\nback\\\\slash\n"
            "# TYPE t_special gauge\n"
            "t_special{a=\"1\",b=\"2\"} 1e+21\n"
            "t_special{a=\"2\",b=\"1\"} -0.5\n"
            "t_special{a=\"3\",b=\"3\"} +Inf\n");
}

// The reader the scrape tests rely on must refuse what a scraper refuses,
// or those tests would pass on a broken exposition.
TEST(Registry, ExpositionReaderRefusesWhatScrapersRefuse) {
  for (std::string_view bad : {
           "m 1",                                             // no final newline
           "m{a=\"x\"} one\n",                               // not a number
           "m{a=x} 1\n",                                      // unquoted value
           "m{a=\"\\q\"} 1\n",                               // unknown escape
           "m{__a=\"x\"} 1\n",                               // reserved label name
           "1m 1\n",                                          // bad metric name
           "m 1\nn 1\nm 2\n",                                // a family split in two
           "m 1\n# TYPE m counter\n",                         // TYPE after samples
           "m{a=\"1\"} 1\nm{a=\"1\"} 2\n",                     // the same series twice
           "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
           "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 1\nh_count 1\n",
           "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n",
       }) {
    EXPECT_FALSE(expo::Parse(bad)) << bad;
  }
  EXPECT_TRUE(expo::Parse("# HELP m a \\\\ b\n# TYPE m counter\nm{a=\"\\\"\\n\"} 1 1700000000\n# other comment\n"));
}

}  // namespace
}  // namespace tarnwick::metrics
