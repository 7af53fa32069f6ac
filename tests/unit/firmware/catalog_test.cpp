/*
 * Unit tests that pin how a firmware catalog is fetched, decoded and searched, and how download
 * URLs are rewritten to pass through a proxy endpoint. The first half works on plain strings and
 * trees built in memory: host matching, URL escaping, file choice and the lookup by version, asic,
 * board and memory. The second half runs real HTTP requests against a local test server, whose
 * handlers must be registered before the catalog is asked. Since development builds may have other
 * GitHub host names than release builds, tests that depend on the configured list take their host
 * from gitHub() instead of writing it out.
 */
#include "firmware/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/test_http_server.h"
#include "net/http_client.h"

namespace talvane::firmware {
namespace {

using ::testing::ElementsAre;

// The first of the build's GitHub host names (loopback addresses in development builds).
std::string gitHub() {
  // ASSERT macros need a function returning void, so an empty list is reported with EXPECT and
  // execution goes on. The fallback on the next line is then needed, because front() on an empty
  // container is undefined.
  EXPECT_FALSE(gitHubHosts().empty());
  return gitHubHosts().empty() ? std::string("github.com") : gitHubHosts().front();
}

// Matching compares whole names after trimming and lower-casing: " GitHub.COM " counts, while
// gist.github.com and github.com.evil.example do not, so neither a suffix nor a prefix match would
// pass.
TEST(GitHubHosts, TheReleaseNamesAreMatchedTrimmedAndCaseBlindButNoOtherSubdomain) {
  // The release names are passed in explicitly, which keeps this test independent of the hosts
  // configured for the build.
  const std::vector<std::string> release{"github.com", "www.github.com", "raw.githubusercontent.com"};
  struct Case {
    const char* host;
    bool github;
  };
  for (const Case& c : std::initializer_list<Case>{{"github.com", true},
                                                  {" GitHub.COM ", true},
                                                  {"www.github.com", true},
                                                  {"raw.githubusercontent.com", true},
                                                  {"gist.github.com", false},
                                                  {"api.github.com", false},
                                                  {"objects.githubusercontent.com", false},
                                                  {"github.com.evil.example", false},
                                                  {"", false}}) {
    EXPECT_EQ(isHostIn(c.host, release), c.github) << c.host;
  }
}

TEST(GitHubHosts, EveryConfiguredNameCountsInAnyCase) {
  for (const auto& host : gitHubHosts()) {
    EXPECT_TRUE(isGitHubHost(host));
    EXPECT_TRUE(isGitHubHost(" " + host + "\t"));
  }
  // Calling gitHub() here also reports an empty host list, with which the loop above would check
  // nothing.
  EXPECT_FALSE(isGitHubHost("sub." + gitHub()));
}

TEST(ProxyURL, AGitHubURLWithPortAndQueryIsEscapedWholeIntoTheProxyParameter) {
  // The base ends in two slashes, yet the expected URL has a single one before "api": trailing
  // slashes are stripped before the path is appended. No HTTP client is set, as building the URL
  // sends no request.
  FirmwareCatalog catalog({.apiBaseProvider = [] { return std::string("https://127.0.0.9//"); }});
  const std::string url = "https://" + gitHub() + ":443/owner/repo/releases/download/v1/fw.tar.gz?raw=1&x=a b";
  // The whole URL becomes one parameter value, so its own "?", "&" and "=" turn into %3F, %26 and
  // %3D; left raw, "&x=" would start a second parameter of the proxy request. The space becomes
  // "+", as in form encoding.
  EXPECT_EQ(catalog.ProxyURL(url), "https://127.0.0.9/api/v1/partner/firmware/download?url=https%3A%2F%2F" + gitHub() +
                                       "%3A443%2Fowner%2Frepo%2Freleases%2Fdownload%2Fv1%2Ffw.tar.gz%3Fraw%3D1%26x%3Da+b");
  // Order matters in the variants: the proxied URL comes first and the direct one second.
  EXPECT_THAT(catalog.GitHubURLVariants(url), ElementsAre(catalog.ProxyURL(url), url));
}

TEST(ProxyURL, OtherHostsAndNonURLsAreLeftAlone) {
  FirmwareCatalog catalog({.apiBaseProvider = [] { return std::string("https://127.0.0.9"); }});
  // The literals are wrapped in std::string because a braced list in a range-for needs one element
  // type. The cases cover a foreign host, text without a scheme, an empty string, a port that is
  // not numeric and an unlisted subdomain.
  for (const std::string& url : {std::string("https://files.example.net/fw.tar.gz"), std::string("not a url"),
                                gitHub() + "/owner/fw.tar.gz", std::string(""),
                                "https://" + gitHub() + ":notaport/fw.tar.gz", "https://sub." + gitHub() + "/fw"}) {
    EXPECT_EQ(catalog.ProxyURL(url), url);
    // One element, not two: when the proxy does not apply, the same URL must not be listed twice.
    EXPECT_THAT(catalog.GitHubURLVariants(url), ElementsAre(url));
  }
}

TEST(ProxyURL, TheBuiltInBaseServesWhenTheProviderIsMissingOrEmpty) {
  FirmwareCatalog none({.defaultBase = "https://127.0.0.7"});
  // "///" is not empty as returned, but nothing is left once trailing slashes are stripped, so the
  // default base must be chosen after the stripping, not before.
  FirmwareCatalog empty({.apiBaseProvider = [] { return std::string("///"); }, .defaultBase = "https://127.0.0.7"});
  EXPECT_EQ(none.ovraAPIBase(), "https://127.0.0.7");
  EXPECT_EQ(empty.ovraAPIBase(), "https://127.0.0.7");
}

TEST(UrlHost, PortsUserInfoAndBracketsAreRemoved) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  for (const Case& c : std::initializer_list<Case>{{"https://github.com/a", "github.com"},
                                                  {"http://user:pw@Example.org:8080/x?y#z", "Example.org"},
                                                  {"http://[::1]:80/", "::1"},
                                                  {"https://host?x=/y", "host"},
                                                  {"no scheme", std::nullopt},
                                                  {"https://host:80a/", std::nullopt}}) {
    EXPECT_EQ(urlHost(c.url), c.host) << c.url;
  }
}

// ---- choosing a file

FirmwareFileRecord file(std::string label, std::string url) { return {std::move(label), std::move(url), "", "", 0}; }

// Builds one separate tree per row and merges nothing, so a partner named in several rows appears
// several times. Row order is therefore search order, which the first-match cases rely on.
std::vector<FirmwareTree> catalogOf(std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string,
                                                           std::vector<FirmwareFileRecord>>> rows) {
  // partner, version, asic, board, memory, files: one path through the tree per row
  std::vector<FirmwareTree> trees;
  for (auto& [partner, version, asic, board, memory, files] : rows) {
    trees.push_back({partner, {{version, {{asic, {{board, {{memory, files}}}}}}}}});
  }
  return trees;
}

// Packaging outranks position: the update file is picked although the install file is listed
// before it. Position decides when no label marks either kind. As file() leaves the remaining
// fields empty or zero, the label has to carry the choice.
TEST(PickFirmwareFile, UpdatePackagingWinsThenInstallThenTheFirstFile) {
  struct Case {
    std::vector<FirmwareFileRecord> files;
    std::optional<std::string> picked;
  };
  const std::vector<Case> cases{
      {{}, std::nullopt},
      {{file("x-install.tar.gz", "i"), file("x-update.tar.gz", "u")}, "u"},
      {{file("x.tar.gz", "plain"), file("x-install.tar.gz", "i")}, "i"},
      {{file("x.tar.gz", "plain"), file("y.tar.gz", "other")}, "plain"},
  };
  for (const auto& c : cases) {
    const auto picked = pickFirmwareFile(c.files);
    EXPECT_EQ(picked ? std::optional<std::string>(picked->url) : std::nullopt, c.picked);
  }
}

// The request's asic, board and memory are trimmed and lower-cased, while catalog names are just
// lower-cased. The row " s21" thus never equals a request for "s21", which ends at the "official"
// entry for the same version, board and memory. The version is compared as it stands, including
// case and spaces.
TEST(FindFirmwareInCatalog, MatchingRules) {
  const auto trees = catalogOf({
      {"acme", "1.2.6", "s19-126", "aml", "nand", {file("a-update", "acme-s19")}},
      {"zelmar", "1.2.6", "s19-126", "aml", "nand", {file("z-update", "zelmar-s19")}},
      {"zelmar", "1.2.6", " s21", "aml", "nand", {file("s21", "spaced")}},
      {"zelmar", "1.2.6", "official", "aml", "nand", {file("o", "official-aml")}},
      {"zelmar", "1.2.6", "S9", "CVI", "EMMC", {}},
      {"zelmar", "1.2.6", "S9", "CVI", "EMMC", {file("s9", "second-s9")}},
      {"zelmar", "1.2.7-RC1", "s19-126", "aml", "nand", {file("rc", "rc-file")}},
  });
  struct Case {
    const char* what;
    std::string version, asic, board, memory;
    std::optional<std::string> url, asicName;
  };
  const std::vector<Case> cases{
      {"two partners list it: the first wins", "1.2.6", "s19-126", "aml", "nand", "acme-s19", "s19-126"},
      {"request trimmed and lower-cased", "1.2.6", "  S19-126 ", "AML", " Nand", "acme-s19", "s19-126"},
      {"catalog names lower-cased but not trimmed", "1.2.6", "s21", "aml", "nand", "official-aml", "official"},
      {"unknown model falls back to official", "1.2.6", "s99", "aml", "nand", "official-aml", "official"},
      {"no fallback for another board", "1.2.6", "s99", "cvi", "nand", std::nullopt, std::nullopt},
      {"a memory node without files is passed over", "1.2.6", "s9", "cvi", "emmc", "second-s9", "s9"},
      {"version compared exactly", "1.2.7-rc1", "s19-126", "aml", "nand", std::nullopt, std::nullopt},
      {"version compared exactly (match)", "1.2.7-RC1", "s19-126", "aml", "nand", "rc-file", "s19-126"},
      {"version not trimmed", " 1.2.6", "s19-126", "aml", "nand", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = findFirmwareInCatalog(trees, c.version, c.asic, c.board, c.memory);
    EXPECT_EQ(found ? std::optional<std::string>(found->url) : std::nullopt, c.url) << c.what;
    // The reported asic is the lower-cased name of the entry that matched, not the one asked for:
    // s99 comes back as "official", and the S9 row as "s9".
    EXPECT_EQ(found ? std::optional<std::string>(found->asic) : std::nullopt, c.asicName) << c.what;
  }
}

// The query is dropped and the last path segment taken, except that a manifest inside a
// "fw.tar.gz.parts" directory is named after the archive, "fw.tar.gz". When ".parts" is itself the
// last segment it stays, and a path ending in a slash gives an empty name.
TEST(ExtractFilenameFromURL, Cases) {
  struct Case {
    const char* url;
    const char* name;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://h/o/r/releases/download/v1/fw.tar.gz.parts/manifest.json", "fw.tar.gz"},
           {"https://h/o/r/fw.tar.gz?raw=1", "fw.tar.gz"},
           {"https://h/o/r/fw.tar.gz.parts", "fw.tar.gz.parts"},
           {"https://h/o/r/fw.bin", "fw.bin"},
           {"https://h/o/r/", ""},
           {"fw.tar.gz", "fw.tar.gz"},
           {"", ""}}) {
    EXPECT_EQ(extractFilenameFromURL(c.url), c.name) << c.url;
  }
}

// ---- the catalog records

TEST(FirmwareList, ReEncodingKeepsOnlyTheCatalogKeysAndDropsEmptyOptionalOnes) {
  // The input puts last_version first and carries the unknown keys extra, notes and sha. The
  // output is compared as text, so key order counts too: firmwares comes before last_version. The
  // first file loses its empty partner_url and zero file_size, while the second keeps both because
  // they hold values.
  const auto parsed = parseFirmwareList(R"({"extra":1,"last_version":"1.2.6","firmwares":[{"partner":"zelmar",
      "versions":[{"version":"1.2.6","notes":"x","asics":[{"asic":"s19","boards":[{"board":"aml","memories":[
      {"memory":"nand","files":[{"label":"a-update","url":"https://h/a","kind":"update","partner_url":"",
       "file_size":0,"sha":"x"},{"label":"b","url":"u","kind":"k","partner_url":"p","file_size":7}]}]}]}]}]}]})");
  ASSERT_TRUE(parsed) << parsed.error().message;
  EXPECT_EQ(toJson(*parsed).dump(),
            R"({"firmwares":[{"partner":"zelmar","versions":[{"version":"1.2.6","asics":[{"asic":"s19","boards":[)"
            R"({"board":"aml","memories":[{"memory":"nand","files":[{"label":"a-update","url":"https://h/a","kind":"update"},)"
            R"({"label":"b","url":"u","kind":"k","partner_url":"p","file_size":7}]}]}]}]}]}],"last_version":"1.2.6"})");
}

// A wrong type fails the whole parse at whatever depth it sits, from a top-level array down to a
// file_size given as text.
TEST(FirmwareList, WrongTypesAndNonJSONAreParseFailures) {
  for (const char* body : {"not json", "[]", R"({"firmwares":{}})", R"({"firmwares":[{"versions":"x"}]})",
                           R"({"last_version":5})",
                           R"({"firmwares":[{"versions":[{"asics":[{"boards":[{"memories":[{"files":[{"file_size":"big"}]}]}]}]}]}]})"}) {
    EXPECT_FALSE(parseFirmwareList(body)) << body;
  }
  // A null list is accepted, unlike the object given for the same key above.
  EXPECT_TRUE(parseFirmwareList(R"({"firmwares":null})"));
}

// ---- calls to the monitoring service

class ResolveTest : public ::testing::Test {
 protected:
  testing::TestHttpServer server;
  net::HttpClient http{1};
  // The catalog holds a pointer to http and a callback that reads server, so it is declared last:
  // members are destroyed in reverse order, and it goes before the two it refers to.
  FirmwareCatalog catalog{{.http = &http, .apiBaseProvider = [this] { return server.url("/"); }}};
};

TEST_F(ResolveTest, AskedWithTheFiveEscapedValuesInOrderAndDecoded) {
  std::string seen;
  server.on("/api/v1/partner/firmware/resolve", [&](const std::string&, const std::string& target) {
    seen = target;
    return testing::TestHttpServer::Reply{200, R"({"github_url":"https://h/fw.tar.gz","file_size":42,"filename":"fw.tar.gz",
                                                   "is_chunked":true,"kind":"update","partner_url":"p"})"};
  });
  const auto resolved = catalog.Resolve("zel mar", "1.2.6&x", "s19", "aml", "nand");
  ASSERT_TRUE(resolved) << resolved.error().message;
  // The "&" inside the version arrives as %26, so "x" stays part of the value instead of becoming
  // another parameter.
  EXPECT_EQ(seen, "/api/v1/partner/firmware/resolve?build_name=zel+mar&version=1.2.6%26x&asic=s19&board=aml&memory=nand");
  EXPECT_EQ(resolved->github_url, "https://h/fw.tar.gz");
  EXPECT_EQ(resolved->file_size, 42);
  EXPECT_EQ(resolved->filename, "fw.tar.gz");
  EXPECT_TRUE(resolved->is_chunked);
}

// A JSON message is used alone, without the status. Otherwise the status and the trimmed body are
// reported, which also happens when the message is present but empty.
TEST_F(ResolveTest, FailuresReadAsTheServiceSaidThem) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases{
      {404, R"({"message":"firmware not found"})", "ovra-api: firmware not found"},
      {500, "  upstream broke \n", "ovra-api returned 500: upstream broke"},
      {404, R"({"message":""})", R"(ovra-api returned 404: {"message":""})"},
      {200, "not json", ""},
  };
  for (const auto& c : cases) {
    // Registered anew for each case, before the request, so that the reply belongs to the current
    // row.
    server.on("/api/v1/partner/firmware/resolve", [&](const std::string&, const std::string&) {
      return testing::TestHttpServer::Reply{c.status, c.body};
    });
    const auto resolved = catalog.Resolve("zelmar", "1", "a", "b", "m");
    ASSERT_FALSE(resolved) << c.body;
    if (c.error.empty()) {
      EXPECT_THAT(resolved.error().message, ::testing::StartsWith("parse response: "));
    } else {
      EXPECT_EQ(resolved.error().message, c.error);
    }
  }
}

// Uses its own client and a loopback port where no listener is expected, so the failure arises
// before any status exists and gets a different prefix from the service's own errors.
TEST(Resolve, AServiceThatCannotBeReachedIsARequestFailure) {
  net::HttpClient http{1};
  FirmwareCatalog catalog{{.http = &http, .apiBaseProvider = [] { return std::string("http://127.0.0.1:1"); }}};
  const auto resolved = catalog.Resolve("zelmar", "1", "a", "b", "m");
  ASSERT_FALSE(resolved);
  EXPECT_THAT(resolved.error().message, ::testing::StartsWith("request ovra-api: "));
}

TEST_F(ResolveTest, CatalogFetchTellsStatusAndParseFailuresApart) {
  // One handler serves the three outcomes, told apart by the build_name in the query. "[1]" is
  // valid JSON but not an object, so it must count as a parse failure despite status 200.
  server.on("/api/v1/partner/firmwares", [](const std::string&, const std::string& target) {
    if (target.find("build_name=busy") != std::string::npos) return testing::TestHttpServer::Reply{503, "maintenance"};
    if (target.find("build_name=bad") != std::string::npos) return testing::TestHttpServer::Reply{200, "[1]"};
    return testing::TestHttpServer::Reply{200, R"({"firmwares":[],"last_version":"9"})"};
  });
  const auto busy = catalog.fetchFirmwareList(server.url(""), "busy");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().stage, CatalogFailure::Stage::Status);
  EXPECT_EQ(busy.error().status, 503);
  EXPECT_EQ(busy.error().message, "maintenance");
  const auto bad = catalog.fetchFirmwareList(server.url(""), "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().stage, CatalogFailure::Stage::Parse);
  // The base is given with a slash here and without one above; both must reach the same registered
  // path.
  const auto ok = catalog.fetchFirmwareList(server.url("/"), "zelmar");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->last_version, "9");
}

}  // namespace
}  // namespace talvane::firmware
