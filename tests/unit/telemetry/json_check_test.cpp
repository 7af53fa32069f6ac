// The document check that decides whether a miner's answer may be embedded in an upload.
#include "telemetry/json_check.h"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "telemetry/upload_body.h"

namespace talvane::telemetry {
namespace {

TEST(JsonCheck, AcceptsExactlyOneWellFormedValue) {
  struct Case {
    std::string text;
    // Offset of the byte where the text stops being JSON. For text that ends too early it is the
    // length: "[1,2" gives 4. A misspelt literal or a bad UTF-8 sequence is reported at its first
    // byte, a bad escape at the letter after the backslash.
    std::optional<std::size_t> fault;  // nullopt: valid
  };
  const Case cases[] = {
      {R"({"a":[1,-2.5e+3,0.1,true,false,null,"x"],"b":{}})", std::nullopt},
      {" \t\r\n[ ]\n", std::nullopt},
      {R"("\u00e9\ud83d\ude00 \"\\\/\b\f\n\r\t")", std::nullopt},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", std::nullopt},
      {"0", std::nullopt},
      {"", 0},
      {"   ", 3},
      {R"({"a":1,})", 7},
      {R"([1,2)", 4},
      {R"({"a" 1})", 5},
      {R"({"system": {"network_status": {"mac": "02:54", "hostname": )", 59},  // the simulated truncation
      {"[01]", 2},
      {"[1.]", 3},
      {"[-]", 2},
      {"[1e]", 3},
      {"[tru]", 1},
      {"{} {}", 3},
      {"\"tab\there\"", 4},
      {"\"bad \\x escape\"", 6},
      {R"("\ud83d alone")", 7},
      {R"("\ude00 low first")", 7},
      {"\"\xc0\xaf overlong\"", 1},
      {"\"\xed\xa0\x80 surrogate\"", 1},
      {"\"\xf4\x90\x80\x80 beyond U+10FFFF\"", 1},
      {"\"\xe2\x82 cut\"", 1},
      {"<!DOCTYPE html><html></html>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonFault(c.text), c.fault);
  }
}

TEST(JsonCheck, RefusesNestingBeyondItsLimitWithoutRecursingIntoIt) {
  // The limit itself is still allowed: kMaxJsonDepth arrays inside one another pass.
  const std::string deepOk = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_EQ(jsonFault(deepOk), std::nullopt);
  const std::string tooDeep(1'000'000, '[');
  // The accepted brackets take offsets 0 to kMaxJsonDepth - 1, so the first one too many sits at
  // offset kMaxJsonDepth. The million brackets would exhaust the stack of a checker that recursed
  // into each.
  EXPECT_EQ(jsonFault(tooDeep), kMaxJsonDepth);
}

// Damaged copies of a realistic document are judged as a full parser judges them.
TEST(JsonCheck, AgreesWithAFullParserOnDamagedDocuments) {
  const std::string original =
      R"({"miner":{"miner_status":{"miner_state":"mining","miner_state_time":5231},"average_hashrate":104.21,)"
      R"("pools":[{"id":0,"url":"stratum+tcp://pool.invalid:3333","user":"farm.m\u00fcller","status":"active"}],)"
      R"("chains":[{"id":1,"frequency":525,"pcb_temp":{"min":48,"max":66},"ok":true,"note":null,"e":-1.5E-3}]}})";
  // Were the starting document invalid, nearly all copies would be refused by both sides and
  // agreement would prove little.
  ASSERT_TRUE(nlohmann::json::accept(original));
  // A fixed seed with plain modulo instead of a distribution gives the same damaged copies with
  // every standard library, so a failing one can be produced again.
  std::mt19937 random(62);
  // Structure, escape, number and literal characters, plus a lone continuation byte and the two
  // bytes of é, so that edits can break each part of the grammar, UTF-8 included.
  const std::string alphabet = "{}[],:\"\\0123456789.eE+-truefalsn \t\x80\xc3\xa9";
  for (int i = 0; i < 20'000; ++i) {
    std::string damaged = original;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      // Three edits remove at most twelve bytes, so the text cannot become empty and the modulo
      // never divides by zero.
      const std::size_t at = random() % damaged.size();
      switch (random() % 3) {
        case 0: damaged[at] = alphabet[random() % alphabet.size()]; break;
        case 1: damaged.erase(at, 1 + random() % 4); break;
        default: damaged.insert(at, 1, alphabet[random() % alphabet.size()]); break;
      }
    }
    // Only the verdicts are compared, since accept() gives no offset.
    ASSERT_EQ(!jsonFault(damaged).has_value(), nlohmann::json::accept(damaged)) << damaged;
  }
}

// Long documents are read in blocks: a value must be judged the same wherever it falls against
// their edges, and a document cut anywhere must be refused exactly where it stops.
TEST(JsonCheck, JudgesAValueTheSameWhereverItFallsInALongDocument) {
  struct Case {
    std::string value;
    // An offset equal to the value's length means the "]" that the test puts behind it: "1e" needs
    // a digit at 2 and finds the bracket there.
    std::optional<std::size_t> fault;  // within `value`; nullopt: valid
  };
  const Case cases[] = {
      {"1700000000", std::nullopt},
      {"93.91", std::nullopt},
      {"0", std::nullopt},
      {"-12.5e+3", std::nullopt},
      {"0.000001E-7", std::nullopt},
      {std::string(90, '7') + "." + std::string(70, '3'), std::nullopt},  // longer than a block
      {R"("hashrate")", std::nullopt},
      {"\"" + std::string(150, 'k') + "\"", std::nullopt},
      {R"("a\"b\\c\n\u00e9")", std::nullopt},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", std::nullopt},
      {"1700000000.", 11},  // the ']' after the point
      {"93.x1", 3},
      {"01", 1},
      {"1e", 2},
      {"1.5E+", 5},
      {"-", 1},
      {"-x", 1},
      {"tru", 0},
      {"\"ab\x01" "cd\"", 3},
      {"\"ab\xff" "cd\"", 3},
      {"\"" + std::string(100, 'k') + "\x1f\"", 101},
      {"\"" + std::string(100, 'k') + "\xc3\x28\"", 101},
      {R"("ab\qcd")", 4},
  };
  for (const auto& c : cases) {
    // The text before the value is pad + 4 bytes long, so the value starts at each offset from 4
    // to 144 and slides byte by byte across the edges in that range.
    for (std::size_t pad = 0; pad <= 140; ++pad) {
      SCOPED_TRACE(c.value + " after " + std::to_string(pad) + " bytes");
      const std::string before = "[\"" + std::string(pad, 'p') + "\",";
      const std::string text = before + c.value + "]";
      // Faults are given relative to the value and shifted here: "93.x1" with pad 10 starts at 14
      // and must fail at 14 + 3 = 17.
      const std::optional<std::size_t> expected =
          c.fault ? std::optional<std::size_t>(before.size() + *c.fault) : std::nullopt;
      ASSERT_EQ(jsonFault(text), expected);
    }
  }
}

TEST(JsonCheck, RefusesADocumentCutAnywhereWhereItStops) {
  // The document holds no true, false or null on purpose of the check below: a broken literal is
  // reported at its first byte, not where the text stops.
  std::string document = R"({"time_slice":86400,"step":60,"note":"line\nnext \"quoted\"","metrics":[)";
  for (int i = 0; i < 12; ++i) {
    // Separators with and without a space, so that cuts fall behind both kinds.
    if (i > 0) document += i % 3 == 0 ? ", " : ",";
    document += R"({"time":)" + std::to_string(1700000000 + 60 * i) + R"(,"data":{"hashrate":)" +
                std::to_string(90 + i) + "." + std::to_string(10 + i) + R"(,"temperature":7)" + std::to_string(i % 10) +
                R"(,"power":-3.4e+3}})";
  }
  document += "]}";
  ASSERT_EQ(jsonFault(document), std::nullopt);
  // The outermost brace closes with the last byte, so each shorter prefix, the empty one included,
  // is incomplete and must fail exactly at its own length, even inside a number, a key or an
  // escape.
  for (std::size_t cut = 0; cut < document.size(); ++cut) {
    SCOPED_TRACE(document.substr(0, cut));
    ASSERT_EQ(jsonFault(std::string_view(document).substr(0, cut)), cut);
  }
}

TEST(JsonCheck, RefusesWhatFollowsTheOutermostValue) {
  const std::string record = R"({"time":1700000000,"data":{"hashrate":93.91,"temperature":78,"power":3396}})";
  struct Case {
    std::string text;
    // Whitespace behind the value is skipped, so the fault is the first other byte: for the record
    // followed by " x" it is the record's size plus one. A comma that would be fine inside an
    // array is refused here.
    std::size_t fault;
  };
  const Case cases[] = {
      {"1,2", 1},
      {"[1],[2]", 3},
      {"\"a\",1", 3},
      {"{}, {}", 2},
      {"[] ]", 3},
      {"1}", 1},
      {record + "," + record, record.size()},
      {"[" + record + "]]", record.size() + 2},
      {record + " x", record.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonFault(c.text), c.fault);
  }
}

TEST(UploadBody, RecordsKeepTheirOrderTheirBytesAndTheOptionalFields) {
  struct Case {
    std::string what;
    // Missing metrics are written as an empty object, while a missing perf summary leaves its
    // field out altogether. An empty farm likewise leaves out farm_hash_id.
    std::optional<std::string> metrics;
    std::optional<std::string> perf;
    std::string farm;
    std::string expected;
  };
  const std::string info = R"({"mac":"A", "n": 1.50})";  // spacing and number text survive
  const Case cases[] = {
      {"everything", R"({"m":[1]})", R"({"p":2})", "",
       R"({"data":[{"info":{"mac":"A", "n": 1.50},"summary":[],"chains_factory_info":{},"metrics":{"m":[1]},"perf_summary":{"p":2}}]})"},
      {"no metrics, no perf summary", std::nullopt, std::nullopt, "farm-1",
       R"({"data":[{"info":{"mac":"A", "n": 1.50},"summary":[],"chains_factory_info":{},"metrics":{}}],"farm_hash_id":"farm-1"})"},
      {"a farm id that needs escaping", R"([])", std::nullopt, "a\"b\\c",
       R"({"data":[{"info":{"mac":"A", "n": 1.50},"summary":[],"chains_factory_info":{},"metrics":[]}],"farm_hash_id":"a\"b\\c"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UploadBody body(1);
    body.add(MinerDocuments{
        .info = info, .summary = "[]", .factoryInfo = "{}", .metrics = c.metrics, .perfSummary = c.perf});
    EXPECT_EQ(body.miners(), 1u);
    // Compared as text, because a parsed comparison would not notice a lost space or 1.50
    // rewritten as 1.5.
    EXPECT_EQ(body.finish(c.farm), c.expected);
  }
  UploadBody many(0);  // more records than reserved for
  for (int i = 0; i < 3; ++i) many.add(MinerDocuments{.info = std::to_string(i), .summary = "1", .factoryInfo = "2"});
  // Bare numbers serve as documents here, since the body embeds their text as it is. Parsing
  // proves that the commas between three records are right, and info being 2 in the last one
  // proves the order.
  const auto parsed = nlohmann::ordered_json::parse(many.finish(""));
  ASSERT_EQ(parsed.at("data").size(), 3u);
  EXPECT_EQ(parsed.at("data").at(2).at("info"), 2);
}

}  // namespace
}  // namespace talvane::telemetry
