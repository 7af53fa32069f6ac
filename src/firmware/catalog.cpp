/*
 * Decodes the monitoring service's JSON into records and back, rewrites GitHub URLs through its
 * download proxy, picks a file from the catalog tree and makes the two HTTP calls. The key readers
 * throw on a wrong type, and the two parse functions catch that and return an error, so one bad
 * value rejects the whole answer. The free functions take the base URL or the tree as arguments;
 * the class adds the HTTP client and the current base. Both calls go through fetchWhole, and their
 * callers turn its result into their own error form.
 */
#include "firmware/catalog.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "core/build_settings.h"
#include "core/strings.h"
#include "net/url.h"

namespace talvane::firmware {

namespace {

using Json = nlohmann::json;

// Reads a string key: absent or null is empty, any other type fails.
std::string stringAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return it->get<std::string>();
}

// Absent or null reads as 0. The type is checked first because get() would quietly cut a fraction:
// 1.5 would be read as 1.
std::int64_t intAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::invalid_argument(fmt::format("{} must be an integer", key));
  return it->get<std::int64_t>();
}

// Absent or null reads as false. The library converts nothing to a boolean here, so a 1 or "true"
// throws.
bool boolAt(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  return it->get<bool>();
}

// Needed because find() on an array or a scalar just reports nothing found: without this check a
// body of [] would decode as an empty record instead of failing.
void requireObject(const Json& value, const char* what) {
  if (!value.is_object()) throw std::invalid_argument(fmt::format("{} must be an object", what));
}

// An absent or null key gives an empty vector. Elements are checked to be objects before read sees
// them, and whatever read throws passes through, so no shortened array is returned.
template <typename T, typename Read>
std::vector<T> arrayAt(const Json& object, const char* key, Read read) {
  std::vector<T> out;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return out;
  if (!it->is_array()) throw std::invalid_argument(fmt::format("{} must be an array", key));
  out.reserve(it->size());
  for (const auto& item : *it) {
    requireObject(item, key);
    out.push_back(read(item));
  }
  return out;
}

// The values fill the struct by position. Most are strings, so a changed member order in the
// struct would still compile here and put values in the wrong fields.
FirmwareFileRecord readFile(const Json& j) {
  return {stringAt(j, "label"), stringAt(j, "url"), stringAt(j, "kind"), stringAt(j, "partner_url"),
          intAt(j, "file_size")};
}
FirmwareMemoryNode readMemory(const Json& j) {
  return {stringAt(j, "memory"), arrayAt<FirmwareFileRecord>(j, "files", readFile)};
}
FirmwareBoardNode readBoard(const Json& j) {
  return {stringAt(j, "board"), arrayAt<FirmwareMemoryNode>(j, "memories", readMemory)};
}
FirmwareAsicNode readAsic(const Json& j) {
  return {stringAt(j, "asic"), arrayAt<FirmwareBoardNode>(j, "boards", readBoard)};
}
FirmwareVersionNode readVersion(const Json& j) {
  return {stringAt(j, "version"), arrayAt<FirmwareAsicNode>(j, "asics", readAsic)};
}
// Decoding runs down from here, each level handing the reader of the next one to arrayAt: tree,
// version, ASIC, board, memory, file.
FirmwareTree readTree(const Json& j) {
  return {stringAt(j, "partner"), arrayAt<FirmwareVersionNode>(j, "versions", readVersion)};
}

std::string lower(std::string_view s) { return text::toLower(s); }

// The form in which requested names and hosts are compared: " AB " becomes "ab".
std::string normalise(std::string_view s) { return text::toLower(text::trim(s)); }

// A GET of a whole answer. A transfer that broke once the body had started counts as a failed
// read rather than a failed request, as the callers' error texts tell the two apart.
struct Fetched {
  net::HttpResult response;
  std::string body;
  bool readFailed = false;
};

// Gathers the body through a callback that writes to this function's locals by reference, so it
// must not be called once send() has returned.
Fetched fetchWhole(net::HttpClient& http, std::string url, std::chrono::milliseconds limit) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.profile.total = limit;
  Fetched out;
  bool bodyStarted = false;
  request.onData = [&](std::string_view chunk) {
    bodyStarted = true;
    out.body.append(chunk);
    return true;
  };
  out.response = http.send(std::move(request));
  // All three conditions count: an error of another kind is still a failed request, even when part
  // of the body had arrived.
  out.readFailed = !out.response && bodyStarted && out.response.error().kind == net::HttpErrorKind::Transfer;
  return out;
}

}  // namespace

// Syntax errors, wrong types and the failed checks above all derive from std::exception, so one
// handler turns them into the returned error.
Result<FirmwareListResponse> parseFirmwareList(std::string_view body) {
  try {
    const Json j = Json::parse(body);
    requireObject(j, "catalog");
    FirmwareListResponse out;
    out.firmwares = arrayAt<FirmwareTree>(j, "firmwares", readTree);
    out.last_version = stringAt(j, "last_version");
    return out;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// ordered_json keeps keys in the order they are added, so the order of the statements below is the
// order in the output. Each level finishes its child array before moving it into the node.
nlohmann::ordered_json toJson(const FirmwareListResponse& list) {
  using OJ = nlohmann::ordered_json;
  // Made an array explicitly: a default value would be written as null instead of [] when the list
  // is empty.
  OJ trees = OJ::array();
  for (const auto& tree : list.firmwares) {
    OJ versions = OJ::array();
    for (const auto& version : tree.versions) {
      OJ asics = OJ::array();
      for (const auto& asic : version.asics) {
        OJ boards = OJ::array();
        for (const auto& board : asic.boards) {
          OJ memories = OJ::array();
          for (const auto& memory : board.memories) {
            OJ files = OJ::array();
            for (const auto& file : memory.files) {
              OJ f;
              f["label"] = file.label;
              f["url"] = file.url;
              f["kind"] = file.kind;
              // Empty and 0 are also what parsing gives for an absent key, so a key the service
              // left out stays out when the catalog is written again.
              if (!file.partner_url.empty()) f["partner_url"] = file.partner_url;
              if (file.file_size != 0) f["file_size"] = file.file_size;
              files.push_back(std::move(f));
            }
            // A brace list made up only of pairs that start with a string becomes an object, not
            // an array of arrays.
            memories.push_back(OJ{{"memory", memory.memory}, {"files", std::move(files)}});
          }
          boards.push_back(OJ{{"board", board.board}, {"memories", std::move(memories)}});
        }
        asics.push_back(OJ{{"asic", asic.asic}, {"boards", std::move(boards)}});
      }
      versions.push_back(OJ{{"version", version.version}, {"asics", std::move(asics)}});
    }
    trees.push_back(OJ{{"partner", tree.partner}, {"versions", std::move(versions)}});
  }
  OJ out;
  out["firmwares"] = std::move(trees);
  out["last_version"] = list.last_version;
  return out;
}

Result<ResolveResponse> parseResolveResponse(std::string_view body) {
  try {
    const Json j = Json::parse(body);
    requireObject(j, "resolve answer");
    // Filled by position as well, so this order must follow the members of ResolveResponse.
    return ResolveResponse{stringAt(j, "github_url"), stringAt(j, "partner_url"), intAt(j, "file_size"),
                           stringAt(j, "kind"),       boolAt(j, "is_chunked"),    stringAt(j, "filename")};
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// ---- GitHub hosts and the proxy

const std::vector<std::string>& gitHubHosts() {
  // Built on the first call and then shared; the language makes that one initialisation
  // thread-safe. Empty pieces are dropped, so a trailing comma in the setting adds no empty host.
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> out;
    for (auto& piece : text::splitTrimmed(build::kGitHubHosts, ',')) {
      if (!piece.empty()) out.push_back(lower(piece));
    }
    return out;
  }();
  return hosts;
}

bool isHostIn(std::string_view host, const std::vector<std::string>& hosts) {
  const std::string wanted = normalise(host);
  // An empty host is refused before the list is looked at. After that only whole names match: a
  // subdomain of a listed host needs an entry of its own.
  if (wanted.empty()) return false;
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return lower(h) == wanted; });
}

bool isGitHubHost(std::string_view host) { return isHostIn(host, gitHubHosts()); }

// Returns the host with its letter case kept; isHostIn does the folding. The result can be an
// empty string when the URL has nothing between "://" and the path, which isHostIn then refuses.
std::optional<std::string> urlHost(std::string_view url) {
  const auto schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  for (char c : url.substr(0, schemeEnd)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  // Control characters are refused anywhere in the URL, not just in the host, so a line break in
  // the path makes it unparsable too.
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string_view authority = url.substr(schemeEnd + 3);
  // The path, query and fragment are cut off before "@" and ":" are looked for, since both may
  // appear there with no bearing on the host.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information ends at the last "@", so a host name written in front of it is not taken for
  // the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so with brackets the port is looked for only behind
  // "]": "[::1]:80" gives host "::1" and port "80".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // all_of is true for an empty range, so "host:" with no digits is accepted. The port is only
  // checked for digits and not returned.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return std::string(host);
}

// The URL travels as one query value and so must be escaped, or its own "&" would start another
// parameter. base must come without a trailing slash, as the format adds one.
std::string proxyURLFor(std::string_view base, const std::string& url) {
  const auto host = urlHost(url);
  if (!host || !isGitHubHost(*host)) return url;
  return fmt::format("{}/api/v1/partner/firmware/download?url={}", base, net::queryEscape(url));
}

std::vector<std::string> gitHubURLVariantsFor(std::string_view base, const std::string& url) {
  const auto host = urlHost(url);
  if (!host || !isGitHubHost(*host)) return {url};
  return {proxyURLFor(base, url), url};
}

// ---- choosing a file

std::optional<FirmwareFileRecord> pickFirmwareFile(const std::vector<FirmwareFileRecord>& files) {
  // The packaging is the outer loop, so it outranks list order: for the labels "x-install",
  // "x-update" the second file is returned. The labels are searched with case counted, and
  // anywhere in the text.
  if (files.empty()) return std::nullopt;
  for (const char* packaging : {"-update", "-install"}) {
    for (const auto& file : files) {
      if (file.label.find(packaging) != std::string::npos) return file;
    }
  }
  return files.front();
}

// The version must match exactly, while catalog names are lower-cased before comparing. The given
// asic, board and memory must therefore already be lower case, or nothing matches.
std::optional<CatalogMatch> matchFirmwareInCatalog(const std::vector<FirmwareTree>& trees, const std::string& version,
                                                   const std::string& asic, const std::string& board,
                                                   const std::string& memory) {
  for (const auto& tree : trees) {
    for (const auto& v : tree.versions) {
      if (v.version != version) continue;
      for (const auto& a : v.asics) {
        if (lower(a.asic) != asic) continue;
        for (const auto& b : a.boards) {
          if (lower(b.board) != board) continue;
          for (const auto& m : b.memories) {
            if (lower(m.memory) != memory) continue;
            // A matching memory node without files does not end the search: the loops go on to
            // later nodes and trees.
            if (auto file = pickFirmwareFile(m.files)) return CatalogMatch{file->url, lower(a.asic), file->file_size};
          }
        }
      }
    }
  }
  return std::nullopt;
}

// The fallback replaces only the ASIC; version, board and memory must still match. It runs after
// the whole catalog was searched for the model itself, and is skipped when "official" was what the
// caller asked for.
std::optional<CatalogMatch> findFirmwareInCatalog(const std::vector<FirmwareTree>& trees, const std::string& version,
                                                  std::string_view asic, std::string_view board,
                                                  std::string_view memory) {
  const std::string a = normalise(asic);
  const std::string b = normalise(board);
  const std::string m = normalise(memory);
  if (auto found = matchFirmwareInCatalog(trees, version, a, b, m)) return found;
  // A model the catalog does not list may still take the partner's generic build.
  if (a != "official") return matchFirmwareInCatalog(trees, version, "official", b, m);
  return std::nullopt;
}

// For "a/fw.bin.parts/manifest.json" the suffix goes first, leaving "a/fw.bin" and then "fw.bin".
// For "a/fw.bin?x=1" the query is cut last, which also gives "fw.bin".
std::string extractFilenameFromURL(std::string_view url) {
  constexpr std::string_view kManifest = ".parts/manifest.json";
  if (url.size() >= kManifest.size() && url.substr(url.size() - kManifest.size()) == kManifest) {
    // The chunked set's folder is named after the whole file: keep the name, drop the suffix.
    url.remove_suffix(kManifest.size());
  }
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) url = url.substr(slash + 1);
  return std::string(url.substr(0, url.find('?')));
}

// ---- calls to the monitoring service

FirmwareCatalog::FirmwareCatalog(FirmwareCatalogOptions options) : options_(std::move(options)) {
  // Settled once, so ovraAPIBase has something to return when the provider is unset or gives an
  // empty text.
  if (options_.defaultBase.empty()) options_.defaultBase = std::string(build::kMonitoringHttpsBase);
}

// The provider is asked on each call, so a newly chosen endpoint applies to the next URL. A base
// of nothing but slashes ends up empty and gives the default. defaultBase is returned as it
// stands, without slashes being stripped.
std::string FirmwareCatalog::ovraAPIBase() const {
  if (options_.apiBaseProvider) {
    std::string base = options_.apiBaseProvider();
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty()) return base;
  }
  return options_.defaultBase;
}

std::string FirmwareCatalog::ProxyURL(const std::string& url) const { return proxyURLFor(ovraAPIBase(), url); }

std::vector<std::string> FirmwareCatalog::GitHubURLVariants(const std::string& url) const {
  return gitHubURLVariantsFor(ovraAPIBase(), url);
}

// The five values are escaped separately. A status of 200 is decoded; any other becomes an error
// that carries the service's own message where it has one.
Result<ResolveResponse> FirmwareCatalog::Resolve(const std::string& buildName, const std::string& version,
                                                 const std::string& asic, const std::string& board,
                                                 const std::string& memory) const {
  if (options_.http == nullptr) return fail("request ovra-api: no HTTP client");
  auto [response, body, readFailed] = fetchWhole(
      *options_.http,
      fmt::format("{}/api/v1/partner/firmware/resolve?build_name={}&version={}&asic={}&board={}&memory={}", ovraAPIBase(),
                  net::queryEscape(buildName), net::queryEscape(version), net::queryEscape(asic),
                  net::queryEscape(board), net::queryEscape(memory)),
      options_.requestLimit);
  // readFailed changes only the wording in front of the cause.
  if (!response) return fail(net::toError(response.error()), readFailed ? "read response" : "request ovra-api");
  if (response->status == 200) {
    auto parsed = parseResolveResponse(body);
    if (!parsed) return fail(parsed.error(), "parse response");
    return parsed;
  }
  // An error body counts as the service's message only if it is an object with a non-empty string
  // "message". Other JSON, and text that does not parse, falls through to the status and the
  // trimmed body.
  try {
    const auto j = nlohmann::json::parse(body);
    if (j.is_object()) {
      auto it = j.find("message");
      if (it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
        return failf("ovra-api: {}", it->get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception&) {
    // not a JSON error body: reported with its text below
  }
  return failf("ovra-api returned {}: {}", response->status, text::trim(body));
}

// Takes the base from the caller instead of asking ovraAPIBase, and strips its trailing slashes
// itself. Failures keep their stage, so the caller can answer differently for each.
tl::expected<FirmwareListResponse, CatalogFailure> FirmwareCatalog::fetchFirmwareList(
    const std::string& base, const std::string& buildName) const {
  using Stage = CatalogFailure::Stage;
  if (options_.http == nullptr) return tl::unexpected(CatalogFailure{Stage::Request, 0, "no HTTP client"});
  std::string root = base;
  while (!root.empty() && root.back() == '/') root.pop_back();
  auto [response, body, readFailed] = fetchWhole(
      *options_.http, fmt::format("{}/api/v1/partner/firmwares?build_name={}", root, net::queryEscape(buildName)),
      options_.requestLimit);
  if (!response) {
    // Status 0 marks that no complete answer came.
    return tl::unexpected(CatalogFailure{readFailed ? Stage::Read : Stage::Request, 0, response.error().message});
  }
  if (response->status != 200) {
    // The body is handed over untrimmed, unlike the error text in Resolve.
    return tl::unexpected(CatalogFailure{Stage::Status, static_cast<int>(response->status), std::move(body)});
  }
  auto parsed = parseFirmwareList(body);
  // The service did answer with 200; it was the decoding that failed, so the message is the
  // parser's.
  if (!parsed) return tl::unexpected(CatalogFailure{Stage::Parse, 200, parsed.error().message});
  return std::move(*parsed);
}

}  // namespace talvane::firmware
