// The agent's own metrics as a scraper reads them: the Prometheus text exposition format,
// version 0.0.4. Families are added with their help text and type, samples go to a family,
// and the text is written once at the end, each family's HELP and TYPE lines followed by
// its samples, in the order the families were added.
//
// Names are fixed by the code that adds them, so a malformed name, a counter whose name does
// not end in "_total", a family added twice or a label set given twice is a programming error
// and throws std::logic_error: a scraper would otherwise reject the whole page.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace talvane::web::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { Counter, Gauge };

using Labels = std::vector<std::pair<std::string, std::string>>;

class MetricsText {
 public:
  class Family {
   public:
    // One sample; the labels in the order given.
    Family& sample(const Labels& labels, double value);
    Family& sample(double value) { return sample({}, value); }

   private:
    friend class MetricsText;
    Family(std::string name, MetricType type, std::string help);
    std::string name_;
    MetricType type_;
    std::string help_;
    std::string samples_;  // written sample lines
    std::unordered_set<std::string> labelSets_;
  };

  // Adds a family. The reference stays valid for the life of the writer.
  Family& family(std::string_view name, MetricType type, std::string_view help);
  Family& counter(std::string_view name, std::string_view help) { return family(name, MetricType::Counter, help); }
  Family& gauge(std::string_view name, std::string_view help) { return family(name, MetricType::Gauge, help); }

  [[nodiscard]] std::string text() const;

 private:
  std::deque<Family> families_;
  std::unordered_set<std::string> names_;
};

// The parts of the format, for the writer and its tests.
bool isMetricName(std::string_view name);
bool isLabelName(std::string_view name);
// HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view text);
// Label values: backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view text);
// Go's float syntax as the format wants it: integers without a fraction, NaN, +Inf, -Inf.
std::string formatValue(double value);

}  // namespace talvane::web::metrics
