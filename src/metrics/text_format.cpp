/*
 * Renders metric families into one string, in the order given, with each family's header lines
 * before its samples. Help texts and label values pass through the escaper, while names, suffixes
 * and bucket bounds are copied as they stand. Sample values go through the number formatter of the
 * log module.
 */
#include "metrics/text_format.hpp"

#include "log/number_format.hpp"

namespace cg::metrics {
namespace {

// A quote is escaped only for label values, which stand between quotes: a"b becomes a\"b there and
// stays a"b in help text.
void appendEscaped(std::string& out, const std::string& text, bool escapeQuote) {
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && escapeQuote)
            out += "\\\"";
        else
            out.push_back(c);
    }
}

const char* typeName(MetricType type) {
    switch (type) {
        case MetricType::Counter:
            return "counter";
        case MetricType::Histogram:
            return "histogram";
        case MetricType::Gauge:
            break;
    }
    return "gauge";
}

}  // namespace

std::string formatSampleValue(double value) { return log::formatNumber(value); }

std::string writeTextFormat(const std::vector<Family>& families) {
    std::string out;
    for (const auto& f : families) {
        out += "# HELP " + f.name + " ";
        appendEscaped(out, f.help, false);
        out += "\n# TYPE " + f.name + " " + typeName(f.type) + "\n";
        for (const auto& s : f.samples) {
            out += f.name;
            out += s.suffix;
            // A sample with neither labels nor a bound gets no braces, just name, space and value.
            if (!f.labelNames.empty() || !s.le.empty()) {
                out.push_back('{');
                for (std::size_t i = 0; i < f.labelNames.size(); ++i) {
                    if (i) out.push_back(',');
                    out += f.labelNames[i] + "=\"";
                    // A sample with fewer values than the family has label names gets empty
                    // strings for the rest, so the index stays in range.
                    appendEscaped(out, i < s.labelValues.size() ? s.labelValues[i] : std::string(), true);
                    out.push_back('"');
                }
                if (!s.le.empty()) {
                    if (!f.labelNames.empty()) out.push_back(',');
                    out += "le=\"" + s.le + "\"";
                }
                out.push_back('}');
            }
            out.push_back(' ');
            out += formatSampleValue(s.value);
            out.push_back('\n');
        }
    }
    return out;
}

}  // namespace cg::metrics
