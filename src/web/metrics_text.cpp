/*
 * Builds a metrics page in two stages. Adding a family checks its name and hands back a reference;
 * each sample added through that reference is checked, escaped and written at once into the
 * family's own text. The final step only joins those texts under their headers, so bad names and
 * duplicates surface while the page is being filled, not when it is written.
 */
#include "web/metrics_text.h"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace talvane::web::metrics {
namespace {
// Plain ASCII ranges, so the locale has no say and bytes of multi-byte UTF-8 characters count as
// neither letter nor digit.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view typeName(MetricType type) { return type == MetricType::Counter ? "counter" : "gauge"; }

// The label part of a sample line, "{a="x",b="y"}", or "" without labels.
std::string labelText(const Labels& labels) {
  if (labels.empty()) return {};
  std::string out = "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += ',';
    out += labels[i].first;
    out += "=\"";
    out += escapeLabelValue(labels[i].second);
    out += '"';
  }
  out += '}';
  return out;
}
}  // namespace

bool isMetricName(std::string_view name) {
  if (name.empty() || isDigit(name.front())) return false;
  for (char c : name) {
    if (!isLetter(c) && !isDigit(c) && c != '_' && c != ':') return false;
  }
  return true;
}

bool isLabelName(std::string_view name) {
  // Prometheus reserves label names starting with two underscores for its own use.
  if (name.empty() || isDigit(name.front()) || name.starts_with("__")) return false;
  for (char c : name) {
    if (!isLetter(c) && !isDigit(c) && c != '_') return false;
  }
  return true;
}

std::string escapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash is doubled so that a literal \n in the text stays distinct from an escaped
    // line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string escapeLabelValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  // Handled before the general case because fmt would write "inf", without the sign and capital
  // used here.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Counts are whole numbers: written exactly, never in exponent form.
  if (value == std::floor(value) && std::fabs(value) < 1e15) return fmt::format("{:.0f}", value);
  return fmt::format("{}", value);
}

MetricsText::Family::Family(std::string name, MetricType type, std::string help)
    : name_(std::move(name)), type_(type), help_(std::move(help)) {}

MetricsText::Family& MetricsText::Family::sample(const Labels& labels, double value) {
  for (const auto& [name, _] : labels) {
    if (!isLabelName(name)) throw std::logic_error(fmt::format("metric {}: bad label name \"{}\"", name_, name));
  }
  std::string labelPart = labelText(labels);
  // The escaped label text is the duplicate key; without labels it is "", so a second unlabelled
  // sample throws too. Both checks come before samples_ grows, so a refused sample leaves no
  // partial line.
  if (!labelSets_.insert(labelPart).second) {
    throw std::logic_error(fmt::format("metric {}: sample {} given twice", name_, labelPart));
  }
  samples_ += name_;
  samples_ += labelPart;
  samples_ += ' ';
  samples_ += formatValue(value);
  samples_ += '\n';
  return *this;
}

MetricsText::Family& MetricsText::family(std::string_view name, MetricType type, std::string_view help) {
  if (!isMetricName(name)) throw std::logic_error(fmt::format("bad metric name \"{}\"", name));
  if (type == MetricType::Counter && !name.ends_with("_total")) {
    throw std::logic_error(fmt::format("counter {} does not end in _total", name));
  }
  // A counter's family is known to scrapers by its name without "_total" too: a gauge of that
  // name would be a second family of the same name.
  std::vector<std::string> keys{std::string(name)};
  // Drops the six characters of "_total": "jobs_total" reserves "jobs" as well.
  if (type == MetricType::Counter) keys.emplace_back(name.substr(0, name.size() - 6));
  // Every key is checked before any is inserted, so a refused family reserves no name.
  for (const auto& key : keys) {
    if (names_.contains(key)) throw std::logic_error(fmt::format("metric {} added twice", key));
  }
  names_.insert(keys.begin(), keys.end());
  // Growing a deque at its end moves no existing element, which keeps earlier references valid.
  return families_.emplace_back(Family(std::string(name), type, std::string(help)));
}

std::string MetricsText::text() const {
  std::string out;
  for (const auto& f : families_) {
    // A family without samples still gets its HELP and TYPE lines.
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name_, escapeHelp(f.help_), f.name_, typeName(f.type_));
    out += f.samples_;
  }
  return out;
}

}  // namespace talvane::web::metrics
