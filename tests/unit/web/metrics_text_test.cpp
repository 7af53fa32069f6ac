// The text exposition writer: escaping, value syntax, names, the layout of families, and the
// programming errors it refuses. What it writes is read back by the Prometheus client's parser.
#include "web/metrics_text.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/prometheus_page.h"

namespace talvane::web::metrics {
namespace {

using ::testing::HasSubstr;

// Label values escape backslashes, double quotes and line feeds. Help texts escape only
// backslashes and line feeds, because they are not written between quotes.
TEST(MetricsTextTest, Escaping) {
  struct Case {
    std::string in;
    std::string label;
    std::string help;
  };
  // The expected texts are raw strings, so their \n is a backslash and a letter, while the input
  // "two\nlines" holds a real line feed. An input that already contains backslash and n gets its
  // backslash doubled, so a reader can tell the two apart.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {R"(C:\miners)", R"(C:\\miners)", R"(C:\\miners)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {R"(\n is not a line feed)", R"(\\n is not a line feed)", R"(\\n is not a line feed)"},
      {"tab\tand ünïcode", "tab\tand ünïcode", "tab\tand ünïcode"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escapeLabelValue(c.in), c.label);
    EXPECT_EQ(escapeHelp(c.in), c.help);
  }
}

// Whole numbers are written without a decimal point, and 123456789012 keeps all its digits, while
// 1e20 switches to an exponent. Comparing text also lets the NaN row work, since NaN is not equal
// to itself.
TEST(MetricsTextTest, Values) {
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {1.5, "1.5"},
      {0.000125, "0.000125"},
      {123456789012.0, "123456789012"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(formatValue(value), text) << value;
  }
}

// A colon is valid only in metric names, and a leading double underscore is refused only for
// labels. A leading digit, a dash, a space or an empty name fails both checks.
TEST(MetricsTextTest, Names) {
  const std::tuple<std::string, bool, bool> cases[] = {
      // name, valid metric name, valid label name
      {"talvane_scans_total", true, true},
      {"job:requests:rate5m", true, false},
      {"_private", true, true},
      {"__reserved", true, false},
      {"9lives", false, false},
      {"has-dash", false, false},
      {"has space", false, false},
      {"", false, false},
  };
  for (const auto& [name, metric, label] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(isMetricName(name), metric);
    EXPECT_EQ(isLabelName(name), label);
  }
}

TEST(MetricsTextTest, FamiliesAreWrittenWholeInTheOrderAdded) {
  MetricsText out;
  // This reference is used again after another family has been added, so the writer must not move
  // its families when it grows.
  auto& requests = out.counter("demo_requests_total", "Requests.");
  out.gauge("demo_up", "1 when up.").sample(1);
  // Samples added to an earlier family later still come out under its header.
  requests.sample({{"class", "2xx"}}, 3);
  requests.sample({{"class", "5xx"}}, 0);
  // A family without samples still gets its HELP and TYPE lines.
  out.gauge("demo_empty", "No samples yet.");
  EXPECT_EQ(out.text(),
            "# HELP demo_requests_total Requests.\n"
            "# TYPE demo_requests_total counter\n"
            "demo_requests_total{class=\"2xx\"} 3\n"
            "demo_requests_total{class=\"5xx\"} 0\n"
            "# HELP demo_up 1 when up.\n"
            "# TYPE demo_up gauge\n"
            "demo_up 1\n"
            "# HELP demo_empty No samples yet.\n"
            "# TYPE demo_empty gauge\n");
}

TEST(MetricsTextTest, MistakesThatWouldBreakThePageAreRefused) {
  // An exception from either call in a case would pass, so the calls before the mistake have to be
  // valid ones.
  const std::pair<std::string, std::function<void(MetricsText&)>> cases[] = {
      {"family added twice",
       [](MetricsText& m) {
         m.gauge("demo_a", "a");
         m.gauge("demo_a", "again");
       }},
      {"gauge named like a counter's family",
       [](MetricsText& m) {
         // A counter's family name drops _total, so demo_b_total already occupies demo_b. The next
         // case checks the same clash in the other order.
         m.counter("demo_b_total", "b");
         m.gauge("demo_b", "b");
       }},
      {"counter named like an earlier gauge",
       [](MetricsText& m) {
         m.gauge("demo_c", "c");
         m.counter("demo_c_total", "c");
       }},
      {"counter without _total", [](MetricsText& m) { m.counter("demo_requests", "r"); }},
      {"bad metric name", [](MetricsText& m) { m.gauge("demo-dash", "d"); }},
      {"bad label name",
       [](MetricsText& m) {
         m.gauge("demo_d", "d").sample({{"bad-label", "x"}}, 1);
       }},
      {"reserved label name",
       [](MetricsText& m) {
         m.gauge("demo_e", "e").sample({{"__name__", "x"}}, 1);
       }},
      {"same labels twice",
       [](MetricsText& m) {
         // The two values differ, so the labels alone decide what counts as a duplicate.
         m.gauge("demo_f", "f").sample({{"k", "v"}}, 1).sample({{"k", "v"}}, 2);
       }},
      {"unlabelled sample twice", [](MetricsText& m) { m.gauge("demo_g", "g").sample(1).sample(2); }},
  };
  for (const auto& [what, mistake] : cases) {
    SCOPED_TRACE(what);
    // A new writer for each case keeps names from an earlier case from causing the exception.
    MetricsText m;
    EXPECT_THROW(mistake(m), std::logic_error);
  }
}

// Escaped texts come back from a real parser exactly as they went in.
TEST(MetricsTextTest, ThePrometheusParserReadsBackWhatWasWritten) {
  // The first text ends in a backslash, which would swallow the closing quote if written
  // unescaped. The last one holds characters that separate labels in the format.
  const std::string awkward[] = {R"(C:\miners\)", R"(say "hi")", "two\nlines", R"(\n)", "ünïcode, commas={}"};
  MetricsText out;
  auto& labelled = out.gauge("demo_labelled", "Help with a \\ backslash\nand a second line.");
  for (std::size_t i = 0; i < std::size(awkward); ++i) {
    labelled.sample({{"value", awkward[i]}, {"index", std::to_string(i)}}, static_cast<double>(i));
  }
  out.counter("demo_events_total", "Events.").sample(7);
  out.gauge("demo_ratio", "A fraction.").sample(0.25);
  out.gauge("demo_nan", "Not a number.").sample(std::numeric_limits<double>::quiet_NaN());

  const auto page = talvane::testing::parsePrometheusPage(out.text());
  ASSERT_TRUE(page.ok) << page.error << "\n" << out.text();
  ASSERT_EQ(page.families.size(), 4u);

  const auto* labelledFamily = page.family("demo_labelled");
  ASSERT_NE(labelledFamily, nullptr);
  EXPECT_EQ(labelledFamily->type, "gauge");
  EXPECT_EQ(labelledFamily->help, "Help with a \\ backslash\nand a second line.");
  for (std::size_t i = 0; i < std::size(awkward); ++i) {
    SCOPED_TRACE(awkward[i]);
    // The value is the text's index, so a sample that came back under another text's labels would
    // show a wrong number.
    EXPECT_EQ(page.value("demo_labelled", {{"value", awkward[i]}, {"index", std::to_string(i)}}),
              static_cast<double>(i));
  }

  // The parser names the family demo_events, while the sample keeps its full name
  // demo_events_total.
  const auto* events = page.family("demo_events");
  ASSERT_NE(events, nullptr) << "a counter's family is named without _total";
  EXPECT_EQ(events->type, "counter");
  EXPECT_EQ(page.value("demo_events_total"), 7.0);
  EXPECT_EQ(page.value("demo_ratio"), 0.25);
  const auto nan = page.value("demo_nan");
  ASSERT_TRUE(nan);
  // NaN never compares equal, so the value is tested with isnan.
  EXPECT_TRUE(std::isnan(*nan));
}

// The helper itself: a page the parser refuses is reported, not read as empty.
TEST(MetricsTextTest, AMalformedPageIsReportedByTheParser) {
  // The label value's quote is never closed.
  const auto page = talvane::testing::parsePrometheusPage("demo_broken{label=\"unterminated} 1\n");
  EXPECT_FALSE(page.ok);
  EXPECT_THAT(page.error, ::testing::Not(::testing::IsEmpty()));
}

}  // namespace
}  // namespace talvane::web::metrics
