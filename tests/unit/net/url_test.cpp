/*
 * Checks the URL helpers against fixed pairs of input and expected result: escaping and lookup in
 * queries, splitting an authority, reading ports, and masking secrets in URLs. The tests share no
 * state and can run in any order. Rows print their input on failure, and an EXPECT lets the rest
 * of a table run. The two redaction tables build on each other: first a bare URL, then URLs
 * surrounded by other text.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace talvane::net {
namespace {

TEST(Url, QueryEscapeAndBack) {
  struct Case {
    const char* raw;
    // A space becomes a plus, so a literal plus must leave as %2B or it would come back as a
    // space. Bytes above 0x7F are escaped one by one.
    const char* escaped;
  } cases[] = {
      {"zelmar", "zelmar"},
      {"my build", "my+build"},
      {"a+b&c=d/e?f#g%h", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25h"},
      {"-_.~", "-_.~"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(queryEscape(c.raw), c.escaped) << c.raw;
    EXPECT_EQ(queryUnescape(c.escaped), c.raw) << c.escaped;
  }
  // Broken escapes are kept as they are.
  EXPECT_EQ(queryUnescape("100%"), "100%");
  EXPECT_EQ(queryUnescape("%4"), "%4");
  // The broken %zz stays and decoding goes on behind it, so %41 still becomes A.
  EXPECT_EQ(queryUnescape("%zz%41"), "%zzA");
}

// Only query decoding turns a plus into a space. A decoded %2f adds a slash that was no separator
// in the raw path.
TEST(Url, PathUnescapeKeepsPlus) {
  EXPECT_EQ(pathUnescape("/a+b/%41%2f%zz"), "/a+b/A/%zz");
  EXPECT_EQ(queryUnescape("/a+b/%41"), "/a b/A");
}

TEST(Url, QueryValue) {
  const std::string_view query = "x=1&build_name=+my%20build+&empty=&flag&build_name=second";
  EXPECT_EQ(queryValue(query, "build_name"), " my build ");  // the first one wins
  EXPECT_EQ(queryValue(query, "x"), "1");
  EXPECT_EQ(queryValue(query, "empty"), "");
  // A key without "=" is present with an empty value; nullopt is left for keys that do not occur.
  EXPECT_EQ(queryValue(query, "flag"), "");
  EXPECT_EQ(queryValue(query, "missing"), std::nullopt);
  EXPECT_EQ(queryValue("", "x"), std::nullopt);
  // Keys are decoded before they are compared: a%5Fb matches a_b.
  EXPECT_EQ(queryValue("a%5Fb=2", "a_b"), "2");
}

TEST(Url, SplitAuthority) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view host, hostAsGiven, port;
    // Tells "host:" from "host", whose port is empty as well.
    bool hasPort;
  } cases[] = {
      {"miner.local", true, "miner.local", "miner.local", "", false},
      {"10.0.0.5:4028", true, "10.0.0.5", "10.0.0.5", "4028", true},
      {"[::1]:443", true, "::1", "[::1]", "443", true},
      {"[fe80::1]", true, "fe80::1", "[fe80::1]", "", false},
      {":443", true, "", "", "443", true},
      {"host:", true, "host", "host", "", true},
      {"a:b:c", false, "", "", "", false},  // a bare IPv6 address or junk: brackets are required
      {"[::1", false, "", "", "", false},
      {"[::1]x", false, "", "", "", false},
      {"[::1]:8[0]", false, "", "", "", false},
      {"ho]st:80", false, "", "", "", false},
  };
  for (const auto& c : cases) {
    const auto parts = splitAuthority(c.text);
    ASSERT_EQ(parts.has_value(), c.ok) << c.text;
    // A refused text has no parts to read.
    if (!parts) continue;
    EXPECT_EQ(parts->host, c.host) << c.text;
    EXPECT_EQ(parts->hostAsGiven, c.hostAsGiven) << c.text;
    EXPECT_EQ(parts->port, c.port) << c.text;
    EXPECT_EQ(parts->hasPort, c.hasPort) << c.text;
  }
}

TEST(Url, AuthorityOfAUrlAndPortNumbers) {
  EXPECT_EQ(urlAuthority("https://user:pw@Host.example:8443/a/b?c#d"), "Host.example:8443");
  EXPECT_EQ(urlAuthority("http://[::1]?q"), "[::1]");
  EXPECT_EQ(urlAuthority("no-scheme/path"), std::nullopt);
  EXPECT_EQ(urlAuthority("://x"), std::nullopt);

  EXPECT_EQ(parsePort("80"), 80);
  EXPECT_EQ(parsePort("65535"), 65535);
  // Both 0 and 65536 lie just outside 1 to 65535. A sign, a space or a stray letter refuses the
  // whole text; "8o" does not yield 8.
  for (std::string_view bad : {"", "0", "65536", "+80", "-1", "8o", " 80"}) EXPECT_EQ(parsePort(bad), std::nullopt) << bad;
}

TEST(Url, RedactedForRecords) {
  struct Case {
    const char* url;
    const char* redacted;
  } cases[] = {
      {"http://user:pw@10.0.0.9/fw/fw.tar.gz", "http://***@10.0.0.9/fw/fw.tar.gz"},
      {"https://host/fw.tar.gz?token=abc&x=1", "https://host/fw.tar.gz?token=***&x=***"},
      {"https://u@h:8443/a?t=s3cret#part", "https://***@h:8443/a?t=***#part"},
      // An "@" in the path is not user information.
      {"https://h/releases/@latest/fw.tar.gz", "https://h/releases/@latest/fw.tar.gz"},
      // Keys without a value and empty values give nothing away and stay.
      {"https://h/f?raw&empty=&k=v&", "https://h/f?raw&empty=&k=***&"},
      {"https://h/plain.tar.gz", "https://h/plain.tar.gz"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.redacted) << c.url;
}

TEST(Url, UrlsInsideErrorTextsAreRedacted) {
  struct Case {
    const char* text;
    // A quote, a space or ">" ends a URL and is kept. Without a scheme in front, "://" starts no
    // URL, so k=v stays.
    const char* redacted;
  } cases[] = {
      {R"(Get "http://user:pw@127.0.0.1:9/fw.tar.gz": connection refused)",
       R"(Get "http://***@127.0.0.1:9/fw.tar.gz": connection refused)"},
      {"all sources failed for fw: proxy=HTTP 502: bad; direct=Get https://a:b@h/x?sig=1 failed",
       "all sources failed for fw: proxy=HTTP 502: bad; direct=Get https://***@h/x?sig=*** failed"},
      {"two: http://a:b@x/1 and <https://c:d@y/2?k=v>", "two: http://***@x/1 and <https://***@y/2?k=***>"},
      {"no url here: a://", "no url here: a://"},
      {"://host/path?k=v", "://host/path?k=v"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrlsInText(c.text), c.redacted) << c.text;
}

}  // namespace
}  // namespace talvane::net
