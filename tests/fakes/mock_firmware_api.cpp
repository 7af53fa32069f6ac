/*
 * Serves a firmware catalog, a lookup of single files and a download proxy through routes on a
 * MockMonitoringApi. Tests change one mutex-guarded state through the public methods, and the
 * route handlers read it on the server's threads. Catalog and lookup answers are built from the
 * listed files on each request, while a download is fetched from the file's own host unless a
 * failure is set. The handlers share ownership of that state, so they go on answering after the
 * MockFirmwareApi object is destroyed.
 */
#include "fakes/mock_firmware_api.h"
#include "fakes/mock_monitoring_api.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace talvane::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  // tolower() is undefined for negative values, hence the unsigned char parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The name a file is cached under: the last element of its URL's path, a chunk set's without
// its ".parts" ending.
std::string cacheName(const std::string& url) {
  std::string path = url.substr(0, url.find('?'));
  std::string name = path.substr(path.rfind('/') + 1);
  if (name.ends_with(".parts")) name.resize(name.size() - 6);
  return name;
}

// One plain-HTTP request to the file's own host, as the real proxy would make it.
MockAnswer fetchUpstream(const std::string& method, const std::string& url, const std::optional<std::string>& range) {
  const std::string prefix = "http://";
  if (url.rfind(prefix, 0) != 0) return {.status = 400, .body = "only http:// sources are proxied here", .contentType = "text/plain"};
  const std::string rest = url.substr(prefix.size());
  const auto slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
  const auto colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  const std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  // These calls block, so the server thread running the route is held until the upstream answers.
  // A failed lookup, connect or read turns into a 502 below instead of an exception that would end
  // the agent's connection.
  try {
    asio::io_context io;
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(30));
    stream.connect(resolver.resolve(host, port));
    http::request<http::empty_body> request{method == "HEAD" ? http::verb::head : http::verb::get, target, 11};
    request.set(http::field::host, authority);
    if (range) request.set(http::field::range, *range);
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The parser's default body limit would reject large firmware files.
    parser.body_limit(boost::none);
    // A HEAD response may announce a length but has no body; without this the read would wait for
    // bytes that never come.
    if (method == "HEAD") parser.skip(true);
    http::read(stream, buffer, parser);
    auto response = parser.release();
    MockAnswer answer{.status = static_cast<int>(response.result_int()), .body = std::move(response.body())};
    answer.contentType = std::string(response[http::field::content_type]);
    // Other upstream headers are dropped. These two let the client resume: a 206 is of little use
    // without its Content-Range.
    for (const auto field : {http::field::content_range, http::field::accept_ranges}) {
      if (response.count(field) > 0) answer.headers.emplace_back(std::string(http::to_string(field)), std::string(response[field]));
    }
    // Passed on for HEAD only, where the body is empty and the size can't be worked out from it.
    // For GET the server sets the length from the body.
    if (method == "HEAD" && response.count(http::field::content_length) > 0) {
      answer.headers.emplace_back("Content-Length", std::string(response[http::field::content_length]));
    }
    return answer;
  } catch (const std::exception& e) {
    return {.status = 502, .body = fmt::format("upstream failed: {}", e.what()), .contentType = "text/plain"};
  }
}

}  // namespace

struct MockFirmwareApi::Impl {
  // Guards every field below.
  mutable std::mutex mu;
  std::vector<ListedFirmware> listed;
  std::string lastVersion;
  std::optional<std::pair<int, std::string>> catalogAnswer;
  // 0 means that downloads are really fetched.
  int proxyStatus = 0;
  std::string proxyBody;

  // The caller holds mu. The ordered JSON type keeps keys in the order they are written here.
  std::string catalogLocked() const {
    using OJ = nlohmann::ordered_json;
    OJ trees = OJ::array();
    // Grouped level by level, in the order files were added.
    auto child = [](OJ& array, const char* key, const std::string& name, const char* children) -> OJ& {
      for (auto& node : array) {
        if (node[key] == name) return node[children];
      }
      // The returned reference points into this array and would dangle if the array grew again.
      // Each pass below adds to a level before it takes a reference into it, and from then on only
      // deeper levels grow.
      array.push_back(OJ{{key, name}, {children, OJ::array()}});
      return array.back()[children];
    };
    // Two files that differ only in memory, say nand and emmc, share their partner, version, asic
    // and board nodes and end as two entries under memories.
    for (const auto& f : listed) {
      OJ& versions = child(trees, "partner", f.partner, "versions");
      OJ& asics = child(versions, "version", f.version, "asics");
      OJ& boards = child(asics, "asic", f.asic, "boards");
      OJ& memories = child(boards, "board", f.board, "memories");
      OJ& files = child(memories, "memory", f.memory, "files");
      OJ file{{"label", f.label}, {"url", f.url}, {"kind", f.kind}};
      // An unknown size is left out here, whereas resolve() reports it as 0.
      if (f.size != 0) file["file_size"] = f.size;
      file["internal_id"] = 7;  // the agent passes only the catalog's own keys on
      files.push_back(std::move(file));
    }
    std::string last = lastVersion;
    // The version added last, not the highest: 1.2.6 followed by 1.2.5 gives 1.2.5.
    if (last.empty() && !listed.empty()) last = listed.back().version;
    return OJ{{"firmwares", std::move(trees)}, {"last_version", last}}.dump();
  }

  MockAnswer catalog(const MonitoringRequest& request) {
    // Checked before the set answer, so a request without a build name gets 400 even then. The
    // name itself doesn't filter the listing.
    if (request.query("build_name").value_or("").empty()) return {.status = 400, .body = R"({"message":"build_name is required"})"};
    std::lock_guard lock(mu);
    if (catalogAnswer) return {.status = catalogAnswer->first, .body = catalogAnswer->second, .contentType = "text/plain"};
    return {.status = 200, .body = catalogLocked()};
  }

  MockAnswer resolve(const MonitoringRequest& request) {
    const std::string version = request.query("version").value_or("");
    const std::string asic = lower(request.query("asic").value_or(""));
    const std::string board = lower(request.query("board").value_or(""));
    const std::string memory = lower(request.query("memory").value_or(""));
    if (request.query("build_name").value_or("").empty()) return {.status = 400, .body = R"({"message":"build_name is required"})"};
    std::lock_guard lock(mu);
    for (const auto& f : listed) {
      // The version must match exactly, the other three in any case. The partner is not compared,
      // and of several matches the one added first wins.
      if (f.version != version || lower(f.asic) != asic || lower(f.board) != board || lower(f.memory) != memory) continue;
      nlohmann::ordered_json body{{"github_url", f.url}, {"partner_url", ""},           {"file_size", f.size},
                                  {"kind", f.kind},      {"is_chunked", f.url.ends_with(".parts")}, {"filename", f.filename}};
      return {.status = 200, .body = body.dump()};
    }
    return {.status = 404, .body = R"({"message":"firmware not found"})"};
  }

  MockAnswer download(const MonitoringRequest& request) {
    {
      std::lock_guard lock(mu);
      // Comes before the url check, so a set failure also answers requests that name no url. The
      // lock ends with this block; a slow fetch must not hold up the other routes or the setters.
      if (proxyStatus != 0) return {.status = proxyStatus, .body = proxyBody, .contentType = "text/plain"};
    }
    const auto url = request.query("url");
    if (!url || url->empty()) return {.status = 400, .body = R"({"message":"url is required"})"};
    return fetchUpstream(request.method, *url, request.header("Range"));
  }
};

MockFirmwareApi::MockFirmwareApi(MockMonitoringApi& api) : impl_(std::make_shared<Impl>()) {
  auto impl = impl_;
  api.setRoute("GET", "/api/v1/partner/firmwares", [impl](const MonitoringRequest& r) { return impl->catalog(r); });
  api.setRoute("GET", "/api/v1/partner/firmware/resolve", [impl](const MonitoringRequest& r) { return impl->resolve(r); });
  // Routes are looked up by exact method, so HEAD needs its own entry.
  for (const char* method : {"GET", "HEAD"}) {
    api.setRoute(method, "/api/v1/partner/firmware/download", [impl](const MonitoringRequest& r) { return impl->download(r); });
  }
}

MockFirmwareApi::~MockFirmwareApi() = default;

void MockFirmwareApi::addFirmware(ListedFirmware firmware) {
  // The order matters: the label falls back to the file name, which may itself have just been
  // derived from the URL.
  if (firmware.filename.empty()) firmware.filename = cacheName(firmware.url);
  if (firmware.label.empty()) firmware.label = firmware.filename;
  std::lock_guard lock(impl_->mu);
  impl_->listed.push_back(std::move(firmware));
}

void MockFirmwareApi::setLastVersion(std::string version) {
  std::lock_guard lock(impl_->mu);
  impl_->lastVersion = std::move(version);
}

void MockFirmwareApi::setCatalogAnswer(std::optional<std::pair<int, std::string>> answer) {
  std::lock_guard lock(impl_->mu);
  impl_->catalogAnswer = std::move(answer);
}

void MockFirmwareApi::failProxy(int status, std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->proxyStatus = status;
  impl_->proxyBody = std::move(body);
}

std::string MockFirmwareApi::catalogJson() const {
  // Gives the listing even while setCatalogAnswer() replaces it on the route.
  std::lock_guard lock(impl_->mu);
  return impl_->catalogLocked();
}

}  // namespace talvane::fakes
