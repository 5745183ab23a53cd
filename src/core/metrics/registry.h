#pragma once
// A small Prometheus registry: labelled counters, gauges and classic
// histograms, gathered into metric families and written in the text
// exposition format (version 0.0.4) that Prometheus scrapes.
//
// Every request of every worker thread records several updates, so an
// update touches no memory another thread writes to: each series keeps one
// slot per shard of threads, on its own cache line, and the table of series
// is guarded by one reader lock per shard. A scrape adds the slots up. Only
// the first update of a new label set, and a deletion, lock every shard.
// Each thread remembers the series it updated lately: counters and
// histograms never lose a series, so theirs are found again without the
// table or its lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tarnwick::metrics {

enum class MetricType { Counter, Gauge, Histogram, Summary, Untyped };

struct LabelPair {
  std::string Name;
  std::string Value;
};

// One cumulative histogram bucket; the +Inf bucket is implied by SampleCount.
struct Bucket {
  double UpperBound = 0;
  uint64_t CumulativeCount = 0;
};

// One gathered series. Labels are sorted by name.
struct Metric {
  std::vector<LabelPair> Labels;
  double Value = 0;          // counter, gauge, untyped
  uint64_t SampleCount = 0;  // histogram, summary
  double SampleSum = 0;      // histogram, summary
  std::vector<Bucket> Buckets;
};

struct MetricFamily {
  std::string Name;
  std::string Help;
  MetricType Type = MetricType::Untyped;
  std::vector<Metric> Metrics;
};

// Gives every metric family it knows, sorted by name, series sorted by
// their label values.
class Gatherer {
 public:
  virtual ~Gatherer() = default;
  virtual base::Result<std::vector<MetricFamily>> Gather() const = 0;
};

using LabelValues = std::initializer_list<std::string_view>;

// A named metric with fixed label names and one series per distinct set of
// label values. An update whose number of values differs from the number of
// label names is a programming error and is dropped.
class Collector {
 public:
  Collector(std::string name, std::string help, MetricType type, std::vector<std::string> labels,
            std::vector<double> buckets = {});
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  const std::string& Name() const { return name_; }
  MetricFamily Collect() const;

 protected:
  // Threads are spread over this many shards; more threads than shards
  // share slots, which stays correct and only costs some contention.
  static constexpr size_t kShards = 16;
  static constexpr size_t kLine = 64;

  // One shard's part of a series. Histograms: per-bucket (not cumulative)
  // counts, the last one for +Inf, and their sum; the slot's lock keeps
  // count, sum and buckets consistent in a scrape.
  struct alignas(kLine) slot {
    std::atomic<double> value{0};
    mutable std::mutex mu;
    double sum = 0;
  };
  struct series {
    explicit series(size_t buckets);
    std::array<slot, kShards> slots;
    // The slots' bucket counts, kShards rows of `stride` entries, each row
    // starting on its own cache line.
    size_t stride = 0;
    std::unique_ptr<uint64_t[], void (*)(uint64_t*)> counts{nullptr, nullptr};
    uint64_t* row(size_t shard) const { return counts.get() + shard * stride; }
    double total() const;
  };
  // The calling thread's shard.
  static size_t shard();
  // Runs fn on the series of values (created on first use) while the series
  // table is locked shared, so a concurrent Delete cannot free it under fn.
  template <typename Fn>
  void with(std::span<const std::string_view> values, Fn&& fn);
  // The same with every shard locked exclusively.
  template <typename Fn>
  void withAll(std::span<const std::string_view> values, Fn&& fn);
  bool erase(std::span<const std::string_view> values);

  std::vector<double> buckets_;

 private:
  struct keyLess {
    using is_transparent = void;
    bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const { return a < b; }
    bool operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const;
    bool operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const;
  };

  // The series of label values this thread used lately, so that a
  // request's updates find theirs without the table; nullptr when not there.
  series* remembered(std::span<const std::string_view> values) const;
  void remember(std::span<const std::string_view> values, series* s) const;

  std::string name_;
  std::string help_;
  MetricType type_;
  // Never reused, so a thread's memory of a collector that is gone cannot
  // match a new one at the same address.
  const uint64_t id_;
  std::vector<std::string> labels_;
  std::vector<size_t> sorted_;  // label indexes in name order, for exposition
  struct alignas(kLine) shardLock {
    mutable std::shared_mutex mu;
  };
  // Updates take their own shard's lock shared; changes to the table take
  // every shard's lock, in order.
  mutable std::array<shardLock, kShards> locks_;
  std::map<std::vector<std::string>, std::unique_ptr<series>, keyLess> series_;
};

class CounterVec : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> labels)
      : Collector(std::move(name), std::move(help), MetricType::Counter, std::move(labels)) {}
  // Negative deltas are dropped: a counter only goes up.
  void Add(LabelValues values, double delta);
  void Inc(LabelValues values) { Add(values, 1); }
};

class GaugeVec : public Collector {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> labels)
      : Collector(std::move(name), std::move(help), MetricType::Gauge, std::move(labels)) {}
  void Set(LabelValues values, double v);
  void Add(LabelValues values, double delta);
  // Removes the series from the exposition; false when there was none.
  bool Delete(LabelValues values);
};

class HistogramVec : public Collector {
 public:
  // Upper bounds ascending; +Inf is always added.
  HistogramVec(std::string name, std::string help, std::vector<std::string> labels, std::vector<double> buckets)
      : Collector(std::move(name), std::move(help), MetricType::Histogram, std::move(labels), std::move(buckets)) {}
  void Observe(LabelValues values, double v);
};

// The buckets of a request-latency histogram, in seconds.
inline const std::vector<double> DefBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

// Holds collectors it does not own; they must outlive it.
class Registry : public Gatherer {
 public:
  // Registers all or none: fails on a name already registered or repeated.
  base::Status Register(std::span<Collector* const> collectors);
  // Families without any series are left out, as a scrape shows them.
  base::Result<std::vector<MetricFamily>> Gather() const override;

 private:
  mutable std::mutex mu_;
  std::vector<Collector*> collectors_;
};

// The text exposition of families (version 0.0.4).
std::string WriteText(std::span<const MetricFamily> families);
inline constexpr std::string_view TextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tarnwick::metrics
