#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace cg::metrics {

enum class MetricType { Counter, Gauge, Histogram };

struct Sample {
    std::vector<std::string> labelValues;  // in the order of the family's label names
    double value = 0;
    // Histograms only: "_bucket" (with the bucket's upper bound in `le`), "_sum"
    // or "_count", appended to the family's name.
    std::string suffix;
    std::string le;
};

// One metric family as gathered for a scrape.
struct Family {
    std::string name;
    std::string help;
    MetricType type = MetricType::Gauge;
    std::vector<std::string> labelNames;
    std::vector<Sample> samples;
};

// A value that only goes up. Updates are atomic and lock-free.
class Counter {
public:
    void inc(double by = 1) { value_.fetch_add(by, std::memory_order_relaxed); }
    double value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

// A value that goes up and down. Updates are atomic and lock-free.
class Gauge {
public:
    void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
    void dec() { value_.fetch_sub(1, std::memory_order_relaxed); }
    void set(double v) { value_.store(v, std::memory_order_relaxed); }
    double value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<double> value_{0};
};

// Observations counted in buckets by upper bound, with their sum and count
// (a Prometheus histogram). Meant for events of human scale (a console that
// opens), not per message: each observation is two atomic additions.
class Histogram {
public:
    // `bounds`: the buckets' upper bounds, ascending; +Inf is implied.
    explicit Histogram(std::vector<double> bounds);
    void observe(double value);
    // The _bucket series (cumulative, +Inf last), _sum and _count.
    std::vector<Sample> samples() const;

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // per bucket, not cumulative; +Inf last
    std::atomic<double> sum_{0};
};

// Series of one family keyed by label values (counters or gauges: each series is
// a value cell). A series is created once, on first use, under a lock; it is
// never removed.
class MetricVec {
public:
    explicit MetricVec(std::vector<std::string> labelNames) : labelNames_(std::move(labelNames)) {}
    Gauge& with(const std::vector<std::string>& labelValues);
    const std::vector<std::string>& labelNames() const { return labelNames_; }
    std::vector<Sample> samples() const;

private:
    std::vector<std::string> labelNames_;
    mutable std::mutex mutex_;
    std::map<std::vector<std::string>, std::unique_ptr<Gauge>> series_;
};

// Produces families at scrape time; a failure fails the scrape.
using Collector = std::function<Result<std::vector<Family>>()>;

// The process-wide set of metrics a scrape shows.
class Registry {
public:
    Counter& counter(const std::string& name, const std::string& help);
    Gauge& gauge(const std::string& name, const std::string& help);
    MetricVec& metricVec(const std::string& name, const std::string& help, MetricType type,
                         std::vector<std::string> labelNames);
    Histogram& histogram(const std::string& name, const std::string& help, std::vector<double> bounds);
    void addCollector(Collector collector);

    // Every family with at least one series, ordered by name, series by label values.
    Result<std::vector<Family>> gather() const;

private:
    struct Entry {
        std::string name, help;
        MetricType type;
        std::unique_ptr<Counter> counter;
        std::unique_ptr<Gauge> gauge;
        std::unique_ptr<MetricVec> vec;
        std::unique_ptr<Histogram> histogram;
    };
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<Collector> collectors_;
};

Registry& defaultRegistry();

}  // namespace cg::metrics
