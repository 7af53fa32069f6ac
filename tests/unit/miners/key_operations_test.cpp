// Unlock, key installation and key checks against simulated miners on 127.85.x.y port 80.
#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "fakes/miner_farm.h"
#include "miners/asic_service.h"
#include "net/http_client.h"
#include "support/captured_log.h"


namespace talvane::miners {
namespace {

using namespace std::chrono_literals;
using fakes::ApiKey;
using fakes::Fault;
using fakes::FaultSpec;
using fakes::MinerSpec;

// The log checks below search captured lines for this exact text, so it must not occur in any
// ordinary log message. The same holds for kPassword and for the password "wrong" in the tables.
constexpr const char* kAgentKey = "agent-secret-key-0123";
constexpr const char* kPassword = "rovan";  // the simulated miners' password
// The service sends this text along with the key. Tests compare it exactly, both in the request
// body and in the simulated miner's key list.
constexpr const char* kDescription = "added_by_tarko_monitoring_tool";

// Log lines written while fn runs, without their time stamps.
template <typename Fn>
std::vector<std::string> logLinesOf(Fn&& fn) {
  // The log is read as soon as fn returns, so fn has to finish its work by then. A line logged
  // later from another thread would be missed.
  talvane::testsupport::captureLog();
  fn();
  std::istringstream captured(talvane::testsupport::capturedLog());
  std::vector<std::string> lines;
  for (std::string line; std::getline(captured, line);) {
    // Only the width of the sample stamp counts: 10 characters of date, a space, 8 of time and a
    // space make 20. sizeof gives 21 because it counts the terminating zero, hence the - 1.
    constexpr std::size_t kStamp = sizeof("2026/12/15 11:33:52 ") - 1;
    // A line shorter than the stamp, such as the second line of a message, is kept whole. Calling
    // substr(20) on it would throw std::out_of_range.
    lines.push_back(line.size() >= kStamp ? line.substr(kStamp) : line);
  }
  return lines;
}

// Gives one text to print on failure and to search for secrets. The newline after each entry stops
// a search from matching across two lines.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// googletest builds a new fixture for each test, so keys, tokens and known miners do not pass from
// one test to the next. They do last through the rows of a table inside one test, which is why the
// tables give each miner an address of its own.
class KeyOperationsTest : public ::testing::Test {
 protected:
  std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>(
      SettingsStoreOptions{.file = "unused.cfg"},
      SettingsEnvironment{.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; }});
  fakes::MinerFarm farm;
  net::HttpClient http;
  // The service gets plain pointers to http and to the store. Being declared last, it is built
  // after both and destroyed before them, so keep it below them.
  ASICService service{ASICServiceOptions{.http = &http, .settings = store.get(), .supportedBuildNames = {"zelmar"}}};
};

// Each row sets up one miner, unlocks it and compares the outcome, then checks the request that
// was sent. A wrong password and a locked miner both give 403 with the same text, so a caller
// cannot tell the two apart.
TEST_F(KeyOperationsTest, UnlockOutcomes) {
  struct Case {
    std::string ip;
    std::string password;
    std::function<void(MinerSpec&)> change;
    FaultSpec fault;
    std::string error;  // "" for success; a prefix when it ends with "*"
  };
  const auto none = [](MinerSpec&) {};
  const Case cases[] = {
      {"127.85.0.1", kPassword, none, {}, ""},
      {"127.85.0.2", "wrong", none, {}, "unlock failed with status 403 (incorrect password or ASIC is locked)"},
      {"127.85.0.3", kPassword, [](MinerSpec& s) { s.locked = true; }, {},
       "unlock failed with status 403 (incorrect password or ASIC is locked)"},
      {"127.85.0.4", kPassword, [](MinerSpec& s) { s.unlockNeedsAuth = true; }, {},
       "unlock failed with status 401 (unauthorized)"},
      {"127.85.0.5", kPassword, none, {.mode = Fault::ErrorStatus, .status = 500}, "unlock failed with status 500"},
      {"127.85.0.6", kPassword, none, {.mode = Fault::Html}, "cannot decode unlock answer*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // The miner has to exist before update and setFault, which find it by its address.
    farm.add({.ip = c.ip});
    farm.update(c.ip, c.change);
    farm.setFault(c.ip, c.fault);

    const auto token = service.unlockASIC(c.ip, c.password);
    if (c.error.empty()) {
      // ASSERT leaves the whole test, not just this row. It is used here because the next line
      // dereferences the token, which needs a value.
      ASSERT_TRUE(token) << token.error().message;
      EXPECT_FALSE(token->empty());
    } else if (c.error.back() == '*') {
      ASSERT_FALSE(token);
      // With start position 0, rfind can match only at the very beginning, so this is a
      // starts-with test. The substr drops the "*": for the Html row the message must begin with
      // "cannot decode unlock answer", and whatever the decoder adds after that is free to vary.
      EXPECT_EQ(token.error().message.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << token.error().message;
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().message, c.error);
    }
    const auto stats = farm.stats(c.ip);
    // Checked for the failing rows too: the form of the request must not depend on how the miner
    // answers.
    const auto* sent = stats.last("/api/v1/unlock");
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->method, "POST");
    EXPECT_EQ(sent->header("Content-Type"), "application/json");
    // dump() without arguments writes compact JSON, so the body is compared byte by byte, for
    // example {"pw":"wrong"} in the second row.
    EXPECT_EQ(sent->body, nlohmann::json({{"pw", c.password}}).dump());
  }
}

TEST_F(KeyOperationsTest, UnlockOfAnUnreachableMinerIsAConnectionFailure) {
  const std::string ip = "127.85.0.7";
  farm.add({.ip = ip});
  // The address stays the same but connections to it are now refused. That must surface as
  // ErrorKind::Refused and not as one of the status errors of the test above.
  farm.setOnline(ip, false);
  const auto token = service.unlockASIC(ip, kPassword);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().message.rfind("connection failed: ", 0), 0u) << token.error().message;
  EXPECT_EQ(token.error().kind, ErrorKind::Refused);
}

// Goes through the two steps of an installation by hand: the token from unlockASIC is what
// authorises addAPIKey. Afterwards a bad token and an unreachable miner must both fail without
// changing the stored keys.
TEST_F(KeyOperationsTest, AddKeySendsDescriptionThenKeyWithTheToken) {
  const std::string ip = "127.85.1.1";
  farm.add({.ip = ip});
  const auto token = service.unlockASIC(ip, kPassword);
  ASSERT_TRUE(token) << token.error().message;

  ASSERT_TRUE(service.addAPIKey(ip, *token, kAgentKey));
  EXPECT_EQ(farm.keys(ip), (std::vector<ApiKey>{{kAgentKey, kDescription}}));
  const auto stats = farm.stats(ip);
  const auto* sent = stats.last("/api/v1/apikeys");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->method, "POST");
  // Compared as text and not as parsed JSON, which pins the order of the members as well:
  // {"description":"added_by_tarko_monitoring_tool","key":"agent-secret-key-0123"}.
  EXPECT_EQ(sent->body, std::string(R"({"description":")") + kDescription + R"(","key":")" + kAgentKey + R"("})");
  EXPECT_EQ(sent->header("Authorization"), "Bearer " + *token);
  EXPECT_EQ(sent->header("Content-Type"), "application/json");

  // The miner is still online here, so the failure comes from its 401 answer. The message speaks
  // of adding a key, which sets it apart from the 401 of an unlock.
  const auto refused = service.addAPIKey(ip, "not-a-token", "other-key");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "add API key failed with status 401");

  farm.setOnline(ip, false);
  const auto unreachable = service.addAPIKey(ip, *token, "other-key");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, ErrorKind::Refused) << unreachable.error().message;
  // Still just the key from the first call: neither attempt with "other-key" left anything behind.
  EXPECT_EQ(farm.keys(ip).size(), 1u);
}

TEST_F(KeyOperationsTest, KeyChecksAcceptOnlyAnInstalledKey) {
  const std::string ip = "127.85.2.1";
  farm.add({.ip = ip, .apiKeys = {{kAgentKey, kDescription}}});
  struct Case {
    std::string key;
    bool online;
    bool accepted;
  };
  // The last row uses the right key against a miner that is offline. Both checks return a plain
  // bool, so "wrong key" and "cannot be reached" look the same to the caller.
  const Case cases[] = {{kAgentKey, true, true}, {"someone-elses-key", true, false}, {kAgentKey, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + (c.online ? " online" : " offline"));
    farm.setOnline(ip, c.online);
    // Both checks run on every row and must agree. Between them they send a GET to the key list
    // and one to the info path, each with the key under test in X-API-KEY.
    EXPECT_EQ(service.CheckAPIKeyOnASIC(ip, c.key), c.accepted);
    EXPECT_EQ(service.verifyAPIKey(ip, c.key), c.accepted);
    // No request arrives while the miner is offline, so its statistics still end with the previous
    // row. Comparing them would find "someone-elses-key" where this row has the agent key.
    if (!c.online) continue;
    const auto stats = farm.stats(ip);
    ASSERT_NE(stats.last("/api/v1/apikeys"), nullptr);
    EXPECT_EQ(stats.last("/api/v1/apikeys")->method, "GET");
    EXPECT_EQ(stats.last("/api/v1/apikeys")->header("X-API-KEY"), c.key);
    ASSERT_NE(stats.last("/api/v1/info"), nullptr);
    EXPECT_EQ(stats.last("/api/v1/info")->header("X-API-KEY"), c.key);
  }
}

// The rows fail one stage later each time: miner not known, no password, unlock refused, key not
// accepted. The last two succeed, one for each way the service can know a miner.
TEST_F(KeyOperationsTest, SetKeyOnOneMinerGivesResultCodes) {
  // How the service learned of the miner before the call. With No, the miner runs in the farm but
  // the service was never told about it.
  enum class Known { No, AddressBook, Discovered };
  struct Case {
    std::string ip;
    Known known;
    std::string password;
    std::function<void(MinerSpec&)> change;
    FaultSpec fault;
    std::string code;
    std::string log;  // the one expected log line, with <MAC> for the MAC
    // False for rows that must be refused before any connection is opened to the miner.
    bool reachesMiner;
  };
  const auto none = [](MinerSpec&) {};
  const Case cases[] = {
      {"127.85.3.1", Known::No, kPassword, none, {}, "error:asic_not_found", "", false},
      {"127.85.3.2", Known::AddressBook, "", none, {}, "error:password_required", "", false},
      {"127.85.3.3", Known::AddressBook, "wrong", none, {}, "error:auth_failed",
       "❌ setAPIKeyOnASIC auth failed for <MAC>: unlock failed with status 403 (incorrect password or ASIC is locked)",
       true},
      {"127.85.3.4", Known::Discovered, kPassword, [](MinerSpec& s) { s.locked = true; }, {}, "error:auth_failed",
       "❌ setAPIKeyOnASIC auth failed for <MAC>: unlock failed with status 403 (incorrect password or ASIC is locked)",
       true},
      {"127.85.3.5", Known::AddressBook, kPassword, none,
       {.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = "/api/v1/apikeys"}, "error:set_api_key_failed",
       "❌ setAPIKeyOnASIC addAPIKey failed for <MAC>: add API key failed with status 500", true},
      {"127.85.3.6", Known::AddressBook, kPassword, none, {}, "success", "", true},
      {"127.85.3.7", Known::Discovered, kPassword, none, {}, "success", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.code);
    const auto miner = farm.add({.ip = c.ip});
    farm.update(c.ip, c.change);
    farm.setFault(c.ip, c.fault);
    // setAPIKeyOnASIC gets only a MAC, so the service must already hold the address that belongs
    // to it. Either of these two calls provides it.
    if (c.known == Known::AddressBook) service.AddManagedMAC(miner.mac, c.ip);
    if (c.known == Known::Discovered) service.SaveDiscoveredASICs({DiscoveredASIC{.IP = c.ip, .MAC = miner.mac}}, false);

    // Callers may name the miner in lower case and with "_" separators.
    std::string looseMac = miner.mac;
    std::replace(looseMac.begin(), looseMac.end(), ':', '_');
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char may hold.
    std::transform(looseMac.begin(), looseMac.end(), looseMac.begin(), [](unsigned char ch) { return std::tolower(ch); });

    std::string code;
    // logLinesOf ignores what fn returns, so the lambda hands the code out through a captured
    // variable.
    const auto lines = logLinesOf([&] { code = service.setAPIKeyOnASIC(looseMac, kAgentKey, c.password); });
    EXPECT_EQ(code, c.code);
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty()) << joined(lines);
    } else {
      std::string want = c.log;
      // A non-empty log text must contain <MAC>; otherwise find gives npos and replace throws. The
      // log is expected to show the MAC as the farm spells it, not in the loose form passed to the
      // call.
      want.replace(want.find("<MAC>"), 5, miner.mac);
      // Comparing the whole list also fails on an extra line, not just on a wrong one.
      EXPECT_EQ(lines, std::vector<std::string>{want});
    }
    const std::string all = joined(lines);
    EXPECT_EQ(all.find(kAgentKey), std::string::npos);
    // An empty search text is found at position 0 of any string, so the row without a password
    // would fail for no reason.
    if (!c.password.empty()) {
      EXPECT_EQ(all.find(c.password), std::string::npos);
    }

    EXPECT_EQ(farm.stats(c.ip).connections > 0, c.reachesMiner);
    const bool installed = !farm.keys(c.ip).empty();
    // Also covers the row where the unlock works and the add is answered with 500: no key may be
    // stored there.
    EXPECT_EQ(installed, c.code == "success");
    if (installed) {
      EXPECT_EQ(farm.keys(c.ip), (std::vector<ApiKey>{{kAgentKey, kDescription}}));
    }
  }
}

// The expected order is check, then log, then unlock, then add. A key that is already accepted
// ends the call at once, with no log line and no unlock.
TEST_F(KeyOperationsTest, VerifyOrInstallChecksFirstAndInstallsOnlyWhenNeeded) {
  struct Case {
    std::string ip;
    std::vector<ApiKey> keys;
    std::string password;
    FaultSpec fault;
    bool result;
    std::vector<std::string> log;  // with <M> for "MAC (ip)" and <MAC> for the MAC alone
    // Whether an unlock request reaches the miner. It is false when the key is already there and
    // also when the password is empty, where the call gives up after announcing the installation.
    bool unlocks;
  };
  // The first row's key has a different description, which must not matter. In the last row the
  // fault covers just the paths under /api/v1/apikeys, so the unlock still works and the failure
  // falls on the add.
  const Case cases[] = {
      {"127.85.4.1", {{kAgentKey, "installed earlier"}}, kPassword, {}, true, {}, false},
      {"127.85.4.2", {}, kPassword, {}, true,
       {"Installing API key on miner <M>...", "API key installed on miner <M>"}, true},
      {"127.85.4.3", {{"foreign-key", "someone else"}}, "", {}, false,
       {"Installing API key on miner <M>...", "Cannot install API key on <MAC>: miner password is empty"}, false},
      {"127.85.4.4", {}, "wrong", {}, false,
       {"Installing API key on miner <M>...",
        "Could not unlock miner <M>: unlock failed with status 403 (incorrect password or ASIC is locked)"},
       true},
      {"127.85.4.5", {}, kPassword, {.mode = Fault::ErrorStatus, .status = 500, .pathPrefix = "/api/v1/apikeys"}, false,
       {"Installing API key on miner <M>...", "Failed to install API key on <M>: add API key failed with status 500"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    const auto miner = farm.add({.ip = c.ip, .apiKeys = c.keys});
    farm.setFault(c.ip, c.fault);

    bool result = false;
    const auto lines =
        logLinesOf([&] { result = service.VerifyOrInstallAPIKey(miner.mac, c.ip, kAgentKey, c.password); });
    EXPECT_EQ(result, c.result);
    std::vector<std::string> want;
    for (std::string line : c.log) {
      // Each search starts again from the front, and the loop ends because the inserted "MAC (ip)"
      // contains no "<M>". The longer "<MAC>" is not hit here, since its third character is "A"
      // and not ">".
      for (auto at = line.find("<M>"); at != std::string::npos; at = line.find("<M>")) {
        line.replace(at, 3, miner.mac + " (" + c.ip + ")");
      }
      if (const auto at = line.find("<MAC>"); at != std::string::npos) line.replace(at, 5, miner.mac);
      want.push_back(line);
    }
    EXPECT_EQ(lines, want);
    const std::string all = joined(lines);
    EXPECT_EQ(all.find(kAgentKey), std::string::npos);
    if (!c.password.empty()) {
      EXPECT_EQ(all.find(c.password), std::string::npos);
    }

    const auto stats = farm.stats(c.ip);
    EXPECT_EQ(stats.count("/api/v1/unlock") > 0, c.unlocks);
    const auto keys = farm.keys(c.ip);
    const bool hasAgentKey = std::any_of(keys.begin(), keys.end(), [](const ApiKey& k) { return k.key == kAgentKey; });
    EXPECT_EQ(hasAgentKey, c.result);
  }
}

// A device that answers with a gigabyte: every key call to it fails at the miner profile's
// answer limit (the identity query's own case is with the query), and the agent stops reading
// there instead of holding what it is sent.
TEST_F(KeyOperationsTest, AnAnswerPastTheLimitFailsTheCallAndIsNotRead) {
  // 2^30 is 1,073,741,824 bytes. The last check of the loop allows a sixteenth of it, 67,108,864
  // bytes, to have left the miner.
  constexpr std::uint64_t kOffered = std::uint64_t{1} << 30;
  // Built from the limit constant itself, so a changed limit needs no change here.
  const std::string overLimit = fmt::format("exceeds the limit of {} bytes", kMinerAnswerLimit);
  // Starts from the current settings so that only the password changes. The direct unlockASIC
  // calls below pass their own, so the stored password is there for the batch row.
  Settings settings = store->GetConfig();
  settings.Password = kPassword;
  store->UpdateConfig(settings);
  // A generic lambda, because unlockASIC and addAPIKey return different result types. "no error"
  // matches none of the expected texts, so a call that succeeds by mistake fails its row.
  const auto errorOf = [](const auto& result) { return result ? std::string("no error") : result.error().message; };

  struct Case {
    std::string ip;
    std::string path;  // the one path that answers without end
    std::function<std::string(const fakes::MinerHandle&)> call;
    std::string expected;  // a part of what the call gives
  };
  const Case cases[] = {
      {"127.85.5.1", "/api/v1/unlock", [&](const auto& m) { return errorOf(service.unlockASIC(m.ip, kPassword)); },
       overLimit},
      {"127.85.5.3", "/api/v1/apikeys",
       [&](const auto& m) {
         // A token is needed before the add can be tried, and the fault leaves the unlock path
         // alone. Should the unlock fail anyway, the "unlock: " prefix shows in the outcome where
         // it went wrong.
         const auto token = service.unlockASIC(m.ip, kPassword);
         return token ? errorOf(service.addAPIKey(m.ip, *token, kAgentKey)) : "unlock: " + token.error().message;
       },
       overLimit},
      // The set-key batch makes the same calls without a thread per miner.
      {"127.85.5.4", "/api/v1/unlock",
       [&](const auto& m) {
         // The batch takes MACs, so the miner has to be registered first. Its results hold a code
         // for each miner and not the error text, which is why this row expects error:auth_failed
         // and not the limit message.
         service.SaveDiscoveredASICs({DiscoveredASIC{.IP = m.ip, .MAC = m.mac}}, false);
         const auto batch = service.SetAPIKeys({m.mac}, kAgentKey, "");
         return batch.results.empty() ? std::string("no result") : batch.results.front().second;
       },
       "error:auth_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.path);
    const auto miner = farm.add({.ip = c.ip});
    farm.setFault(c.ip, {.mode = Fault::HugeBody, .pathPrefix = c.path, .bodyBytes = kOffered});
    const std::string outcome = c.call(miner);
    EXPECT_NE(outcome.find(c.expected), std::string::npos) << outcome;
    // Shows that the request did reach the path with the endless answer, so the call did not fail
    // at some earlier step.
    EXPECT_GT(farm.stats(c.ip).count(c.path), 0u);
    // What the miner got out before the agent hung up is what the sockets' buffers took.
    EXPECT_LT(farm.stats(c.ip).hugeBodyBytesSent, kOffered / 16);
  }
}

}  // namespace
}  // namespace talvane::miners
