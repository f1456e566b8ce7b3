/*
 * Keeps metrics and turns them into families for a scrape. Registering hands out a reference that
 * callers update without the registry's lock; gather later reads the current values, adds what the
 * collectors produce and sorts the result. The registry's mutex guards its lists of entries and
 * collectors, each MetricVec locks its own series, and the values are relaxed atomics, so a scrape
 * taken during updates does not show one single instant.
 */
#include "metrics/registry.hpp"

#include <algorithm>

#include "metrics/process_collector.hpp"
#include "metrics/text_format.hpp"

namespace cg::metrics {

Gauge& MetricVec::with(const std::vector<std::string>& labelValues) {
    std::lock_guard lock(mutex_);
    // A new key gets a null pointer here, filled below. The gauge sits on the heap, so the
    // returned reference stays valid after the lock is released and other series are inserted.
    auto& slot = series_[labelValues];
    if (!slot) slot = std::make_unique<Gauge>();
    return *slot;
}

std::vector<Sample> MetricVec::samples() const {
    std::lock_guard lock(mutex_);
    std::vector<Sample> out;
    out.reserve(series_.size());
    for (const auto& [labels, gauge] : series_) out.push_back({labels, gauge->value()});
    return out;
}

// bounds_ is declared before counts_, so its size is known here; the extra slot counts values
// above the last bound.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::observe(double value) {
    // Finds the first bound not below the value, so bounds are inclusive: with bounds 1 and 5, the
    // value 1 goes to slot 0, 3 to slot 1 and 7 to slot 2, the +Inf one.
    const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
    counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
}

std::vector<Sample> Histogram::samples() const {
    std::vector<Sample> out;
    out.reserve(bounds_.size() + 3);
    // The count is the +Inf bucket, so the two always agree within one scrape.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        // Slots holding 2, 0, 1 become the cumulative 2, 2, 3, and the count is then 3 too.
        cumulative += counts_[i].load(std::memory_order_relaxed);
        const std::string le = i < bounds_.size() ? formatSampleValue(bounds_[i]) : "+Inf";
        out.push_back({{}, static_cast<double>(cumulative), "_bucket", le});
    }
    out.push_back({{}, sum_.load(std::memory_order_relaxed), "_sum", {}});
    out.push_back({{}, static_cast<double>(cumulative), "_count", {}});
    return out;
}

Counter& Registry::counter(const std::string& name, const std::string& help) {
    auto e = std::make_unique<Entry>(Entry{name, help, MetricType::Counter, std::make_unique<Counter>(), {}, {}, {}});
    // Taken before the move below empties e. The counter stays on the heap, so the reference holds
    // when entries_ grows.
    auto& ref = *e->counter;
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
    return ref;
}

Gauge& Registry::gauge(const std::string& name, const std::string& help) {
    auto e = std::make_unique<Entry>(Entry{name, help, MetricType::Gauge, {}, std::make_unique<Gauge>(), {}, {}});
    auto& ref = *e->gauge;
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
    return ref;
}

MetricVec& Registry::metricVec(const std::string& name, const std::string& help, MetricType type,
                               std::vector<std::string> labelNames) {
    auto e = std::make_unique<Entry>(
        Entry{name, help, type, {}, {}, std::make_unique<MetricVec>(std::move(labelNames)), {}});
    auto& ref = *e->vec;
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
    return ref;
}

Histogram& Registry::histogram(const std::string& name, const std::string& help, std::vector<double> bounds) {
    auto e = std::make_unique<Entry>(Entry{name, help, MetricType::Histogram, {}, {}, {}, {}});
    e->histogram = std::make_unique<Histogram>(std::move(bounds));
    auto& ref = *e->histogram;
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(e));
    return ref;
}

void Registry::addCollector(Collector collector) {
    std::lock_guard lock(mutex_);
    collectors_.push_back(std::move(collector));
}

Result<std::vector<Family>> Registry::gather() const {
    std::vector<Family> families;
    std::vector<Collector> collectors;
    {
        std::lock_guard lock(mutex_);
        for (const auto& e : entries_) {
            Family f{e->name, e->help, e->type, {}, {}};
            if (e->counter) f.samples.push_back({{}, e->counter->value()});
            if (e->gauge) f.samples.push_back({{}, e->gauge->value()});
            if (e->vec) {
                f.labelNames = e->vec->labelNames();
                f.samples = e->vec->samples();
            }
            if (e->histogram) f.samples = e->histogram->samples();
            families.push_back(std::move(f));
        }
        // Copied so that the collectors run without the lock: the mutex is not recursive, and a
        // collector that registered a metric here would otherwise block itself.
        collectors = collectors_;
    }
    for (const auto& collect : collectors) {
        auto collected = collect();
        // One failing collector discards the whole result, including the families already
        // gathered.
        if (!collected) return collected.failure();
        for (auto& f : collected.value()) families.push_back(std::move(f));
    }
    std::erase_if(families, [](const Family& f) { return f.samples.empty(); });
    // Stable: a histogram's series share their labels and keep their order.
    for (auto& f : families)
        std::stable_sort(f.samples.begin(), f.samples.end(),
                         [](const Sample& a, const Sample& b) { return a.labelValues < b.labelValues; });
    std::sort(families.begin(), families.end(), [](const Family& a, const Family& b) { return a.name < b.name; });
    return families;
}

Registry& defaultRegistry() {
    // The collector is added inside the one-time initialisation, so concurrent first callers wait
    // and it is registered exactly once.
    static Registry& registry = []() -> Registry& {
        static Registry r;
        r.addCollector(collectProcessMetrics);
        return r;
    }();
    return registry;
}

}  // namespace cg::metrics
