// A metrics page as a real scraper reads it: the text goes through the Prometheus client's
// own parser (Debian's python3-prometheus-client, run by parse_metrics.py beside this file),
// and the tests look at what the parser understood rather than at the text.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvane::testing {

struct ParsedSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct ParsedFamily {
  std::string name;  // a counter's without "_total", as the parser names it
  std::string type;
  std::string help;
  std::vector<ParsedSample> samples;
};

struct ParsedPage {
  bool ok = false;
  std::string error;  // the parser's complaint when !ok
  std::vector<ParsedFamily> families;

  [[nodiscard]] const ParsedFamily* family(const std::string& name) const {
    for (const auto& f : families) {
      if (f.name == name) return &f;
    }
    return nullptr;
  }
  // The value of the sample with exactly this name and these labels.
  [[nodiscard]] std::optional<double> value(const std::string& sample,
                                            const std::map<std::string, std::string>& labels = {}) const {
    for (const auto& f : families) {
      for (const auto& s : f.samples) {
        if (s.name == sample && s.labels == labels) return s.value;
      }
    }
    return std::nullopt;
  }
};

namespace detail {
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline double jsonNumber(const nlohmann::json& v) {
  if (v.is_number()) return v.get<double>();
  const std::string text = v.get<std::string>();
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  return std::numeric_limits<double>::quiet_NaN();
}
}  // namespace detail

inline ParsedPage parsePrometheusPage(const std::string& text) {
  namespace fs = std::filesystem;
  ParsedPage page;
  const fs::path script = fs::path(__FILE__).parent_path() / "parse_metrics.py";
  std::random_device random;
  const fs::path base =
      fs::temp_directory_path() / ("metrics-page-" + std::to_string(random()) + std::to_string(random()));
  const fs::path input = base.string() + ".txt";
  const fs::path errors = base.string() + ".err";
  {
    std::ofstream out(input, std::ios::binary);
    out << text;
  }
  const std::string command =
      "/usr/bin/python3 '" + script.string() + "' '" + input.string() + "' 2>'" + errors.string() + "'";
  std::string output;
  int status = -1;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    status = ::pclose(pipe);
  }
  page.error = detail::readFile(errors);
  fs::remove(input);
  fs::remove(errors);
  if (status != 0) {
    if (page.error.empty()) page.error = "the parser could not be run: " + command;
    return page;
  }
  const auto doc = nlohmann::json::parse(output, nullptr, false);
  if (!doc.is_object() || !doc.contains("families")) {
    page.error = "unreadable parser output: " + output;
    return page;
  }
  for (const auto& f : doc["families"]) {
    ParsedFamily family{f["name"].get<std::string>(), f["type"].get<std::string>(), f["help"].get<std::string>(), {}};
    for (const auto& s : f["samples"]) {
      family.samples.push_back({s["name"].get<std::string>(), s["labels"].get<std::map<std::string, std::string>>(),
                                detail::jsonNumber(s["value"])});
    }
    page.families.push_back(std::move(family));
  }
  page.ok = true;
  return page;
}

}  // namespace talvane::testing
