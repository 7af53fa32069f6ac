// The monitoring service names the path of a relayed request, and the agent appends it to the
// miner's address. Whatever path the check accepts must leave the request on that miner: the
// URL the HTTP engine (curl) parses from "http://<miner>" + path names the miner's host and
// port, and no control character gets through.
#include <cstdint>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "check.h"
#include "cloud/tunnel.h"

namespace {

struct Url {
  CURLU* handle = curl_url();
  ~Url() { curl_url_cleanup(handle); }
  std::string part(CURLUPart which) const {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK) return {};
    std::string out(text);
    curl_free(text);
    return out;
  }
};

// The host and port curl reaches for base + path, when curl takes the URL at all.
void checkStaysOnMiner(const std::string& base, const std::string& port, std::string_view path) {
  const std::string url = base + std::string(path);
  Url parsed;
  if (curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return;
  const std::string host = parsed.part(CURLUPART_HOST);
  const std::string gotPort = parsed.part(CURLUPART_PORT);
  FUZZ_CHECK(host == "1.2.3.4" && gotPort == port, "accepted path '%s' reaches host '%s' port '%s'", url.c_str(),
             host.c_str(), gotPort.c_str());
  FUZZ_CHECK(parsed.part(CURLUPART_USER).empty() && parsed.part(CURLUPART_PASSWORD).empty(),
             "accepted path '%s' carries user information", url.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  if (!talvane::cloud::isSafeMinerPath(path)) return 0;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7f, "accepted a control character 0x%02x", u);
  }
  // Miner URLs are built both with and without the port.
  checkStaysOnMiner("http://1.2.3.4", "", path);
  checkStaysOnMiner("http://1.2.3.4:80", "80", path);
  return 0;
}
