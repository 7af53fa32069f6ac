// Measures the document check the collector runs on every miner answer, against the check as it
// was before its fast rewrite, in the same run on the same documents: one miner's day of
// one-minute metrics (~110 KB) plus its info, summary, factory-info and performance-summary
// documents, shaped as a miner renders them (compact JSON).
//   json_check_driver [rounds]
// Prints MB/s of each (best round of several, the two checks taking turns) and their ratio.
// With BENCH_SMOKE set it runs one short round. Exits 1 when the two disagree on a document.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../fuzz/json_check_reference.h"
#include "telemetry/json_check.h"

namespace {

using ojson = nlohmann::ordered_json;

// Rounds to two decimals by adding half a cent and cutting off the rest, which is right only for
// values of zero or more, as here: 104.3 / 3 = 34.7667 becomes 3476.67 + 0.5 = 3477.17, cut to
// 3477, giving 34.77.
double round2(double v) { return static_cast<double>(static_cast<long long>(v * 100.0 + 0.5)) / 100.0; }

std::vector<std::string> minerDocuments() {
  // The fixed seed makes repeated runs of one build draw the same numbers. The distribution's
  // algorithm is left to the standard library, so another library may produce slightly different
  // documents.
  std::mt19937 random(20261216);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Stretches a draw from 0 to 1 over low to high: a draw of 0.25 between 60 and 80 gives 65. Each
  // call consumes a draw, so adding or reordering calls changes all the values after it.
  const auto vary = [&](double low, double high) { return low + (high - low) * unit(random); };
  std::vector<std::string> documents;

  ojson series = ojson::array();
  const double nominal = 104.3;
  // 1440 points 60 seconds apart fill exactly the 86400 seconds stated as time_slice below, so the
  // three numbers must change together. The last point is at 1700000000 + 1439 * 60 = 1700086340.
  for (int i = 0; i < 1440; ++i) {
    // The library turns a braced list into an object when each element is a pair that starts with
    // a string; otherwise it becomes an array.
    series.push_back({{"time", 1700000000LL + i * 60LL},
                      {"data",
                       {{"hashrate", round2(nominal * vary(0.95, 1.03))},
                        {"temperature", static_cast<int>(vary(60, 80))},
                        {"power", static_cast<int>(vary(3000, 3450))}}}});
  }
  // dump() without an indent writes no whitespace, and ordered_json keeps the keys in the order
  // written here. This document holds nearly all the bytes, so it dominates the measured speed.
  documents.push_back(ojson{{"time_slice", 86400}, {"step", 60}, {"metrics", series}}.dump());

  // The build name holds a non-ASCII letter, which dump() writes as raw UTF-8 bytes instead of an
  // escape, so the checks also have to get through a multi-byte character.
  documents.push_back(ojson{{"miner", "Antminer S19j Pro"},
                            {"model", "s19jpro"},
                            {"fw_name", "zelmar"},
                            {"fw_version", "2024.10.21"},
                            {"install_type", "sd"},
                            {"build_name", "Zelmar 2024.10 (s19jpro) \u00e9dition"},
                            {"system",
                             {{"os", "GNU/Linux"},
                              {"uptime", "12 days, 7:05"},
                              {"network_status",
                               {{"mac", "02:54:00:3e:10:07"},
                                {"dhcp", true},
                                {"ip", "10.12.4.17"},
                                {"netmask", "255.255.0.0"},
                                {"gateway", "10.12.0.1"},
                                {"dns", ojson::array({"10.12.0.53"})},
                                {"hostname", "rack4-shelf2-m17"}}}}}}
                          .dump());

  ojson chains = ojson::array();
  ojson factoryChains = ojson::array();
  // One pass fills both lists, so the summary and the factory document describe the same three
  // boards under ids 1 to 3.
  for (int c = 0; c < 3; ++c) {
    chains.push_back({{"id", c + 1},
                      {"frequency", static_cast<int>(vary(480, 560))},
                      {"voltage", static_cast<int>(vary(1300, 1400))},
                      {"power_consumption", static_cast<int>(vary(1000, 1150))},
                      {"hashrate_ideal", round2(nominal / 3)},
                      {"hashrate_rt", round2(nominal / 3 * vary(0.94, 1.03))},
                      {"hw_errors", static_cast<int>(vary(0, 40))},
                      {"pcb_temp", {{"min", 48}, {"max", static_cast<int>(vary(58, 70))}}},
                      {"chip_temp", {{"min", 55}, {"max", static_cast<int>(vary(70, 82))}}},
                      {"status", {{"state", "mining"}}}});
    // The serial ends in the zero-based index while the id counts from one: id 1 has the serial
    // ending in 0.
    factoryChains.push_back({{"id", c + 1},
                             {"serial", "SN3F2A9C01B7E" + std::to_string(c)},
                             {"board_model", "BHB42601"},
                             {"chips", 126},
                             {"freq", 525},
                             {"hr_stock", round2(nominal / 3)}});
  }
  // Starts as null and becomes an object on the first access by key. The single pool goes through
  // ojson::array so that it stays a list with one object in it.
  ojson summary;
  summary["miner"] = {{"miner_status", {{"miner_state", "mining"}, {"miner_state_time", 523117}}},
                      {"miner_type", "Antminer S19j Pro"},
                      {"hardware_version", "g19"},
                      {"firmware_version", "2024.10.21"},
                      {"average_hashrate", round2(nominal * 0.99)},
                      {"instant_hashrate", round2(nominal * 1.01)},
                      {"hr_nominal", nominal},
                      {"power_consumption", 3296},
                      {"power_efficiency", 31.6},
                      {"pcb_temp", {{"min", 48}, {"max", 66}}},
                      {"chip_temp", {{"min", 55}, {"max", 78}}},
                      {"cooling", {{"fan_num", 4}, {"fan_duty", 60}}},
                      {"pools", ojson::array({{{"id", 0},
                                               {"url", "stratum+tcp://pool.invalid:3333"},
                                               {"user", "farm.rack4-shelf2-m17"},
                                               {"status", "active"},
                                               {"accepted", 81234},
                                               {"rejected", 17}}})},
                      {"chains", chains}};
  documents.push_back(summary.dump());
  documents.push_back(ojson{{"chains", factoryChains},
                            {"psu", {{"model", "APW12"}, {"serial", "PSU9A41C3E0"}}},
                            {"hr_stock", nominal},
                            {"has_pics", true}}
                          .dump());
  documents.push_back(ojson{{"current_preset",
                             {{"name", "3300"},
                              {"pretty", "3300 watt ~ 110 TH"},
                              {"status", "tuned"},
                              {"modded_psu_required", false}}},
                            {"preset_switcher", {{"enabled", false}, {"power_delta", 0}}},
                            {"autotune", {{"enabled", true}, {"profile", "efficiency"}}}}
                          .dump());
  return documents;
}

// Checks every document `passes` times; returns the seconds taken. `faults` keeps the answers
// observable so that nothing is optimised away.
template <typename Check>
double timeChecks(const std::vector<std::string>& documents, int passes, Check check, std::size_t& faults) {
  const auto start = std::chrono::steady_clock::now();
  // The passes go round the whole set instead of repeating one document: 40 passes over five
  // documents make 200 checks. The caller's fault count is added to, not reset.
  for (int pass = 0; pass < passes; ++pass)
    for (const auto& document : documents) faults += check(document).has_value() ? 1 : 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvane::telemetry;
  // The null test has to come first, because building a string from a null pointer is undefined.
  // The value 0 counts as not set.
  const bool smoke = std::getenv("BENCH_SMOKE") != nullptr && std::string(std::getenv("BENCH_SMOKE")) != "0";
  // An explicit argument wins over smoke mode for the rounds but leaves the passes short. atoi
  // gives 0 for text that is no number, and the lower bound of 1 ensures that both best times get
  // measured.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : (smoke ? 1 : 15);
  const int passes = smoke ? 2 : 40;  // ~4.5 MB per round

  // Built once, before any clock starts, so rendering the JSON is not part of the figures.
  const auto documents = minerDocuments();
  std::size_t bytes = 0;
  for (const auto& document : documents) {
    bytes += document.size();
    // Equal answers are not enough: a fault that both checks report ends the run too. Timing
    // therefore starts only with documents both accept.
    if (jsonFault(document) != reference::jsonFault(document) || jsonFault(document)) {
      std::fprintf(stderr, "json_check_driver: the checks disagree on a document of %zu bytes\n", document.size());
      return 1;
    }
  }

  // A start value far above any real round, so the first measurement replaces it. The minimum is
  // kept because other load on the machine can only lengthen a round.
  double bestNew = 1e9;
  double bestOld = 1e9;
  std::size_t faults = 0;
  for (int round = 0; round < rounds; ++round) {
    bestOld = std::min(bestOld, timeChecks(documents, passes, reference::jsonFault, faults));
    bestNew = std::min(bestNew, timeChecks(documents, passes, jsonFault, faults));
  }
  // Every document passed above, so the count stays 0 unless an answer changed between calls.
  // Reading it here is also what makes the timed results used.
  if (faults != 0) return 1;

  // Decimal megabytes checked in one round: 112500 bytes times 40 passes is 4.5 MB, and a best
  // round of 0.01 s then prints as 450 MB/s.
  const double megabytes = static_cast<double>(bytes) * passes / 1e6;
  std::printf("%zu documents, %zu bytes per miner, %d passes per round, best of %d rounds\n", documents.size(), bytes,
              passes, rounds);
  std::printf("%-10s %10s\n", "checker", "MB/s");
  std::printf("%-10s %10.0f\n", "before", megabytes / bestOld);
  std::printf("%-10s %10.0f\n", "now", megabytes / bestNew);
  // Old time over new time, so above 1 means the current check is faster: 0.03 s against 0.01 s
  // prints 3.00. The ratio does not affect the exit code.
  std::printf("%-10s %10.2f\n", "ratio", bestOld / bestNew);
  return 0;
}
