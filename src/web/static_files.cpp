/*
 * Answers a request for a path in an asset tree with a file, part of a file, a redirect or a
 * folder listing. serveStatic looks for a file first; if there is one, parseRange decides between
 * 200, 206 and 416, and contentTypeFor picks the type. Otherwise a folder path without a trailing
 * slash is redirected and one with it is listed. A false return leaves the response untouched, so
 * the caller still has to answer.
 */
#include "web/static_files.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "core/strings.h"

namespace talvane::web {
namespace {
// Filled in only when parseRange returns Satisfiable. The length is then at least 1, so first +
// length - 1 cannot fall below first.
struct ByteRange {
  std::size_t first;
  std::size_t length;
};

// from_chars stops at the first non-digit, so the end check is what rejects "12x". A value too
// large for size_t fails through ec.
std::optional<std::size_t> parseNumber(std::string_view s) {
  std::size_t value = 0;
  s = text::trim(s);
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// None covers a malformed header as well as an absent one, and serveStatic then sends the whole
// file.
enum class RangeResult { None, Satisfiable, Unsatisfiable };

// Reads a "bytes=a-b", "bytes=a-" or "bytes=-n" header. Lists of ranges are answered
// with the whole file, which the standard allows.
RangeResult parseRange(std::string_view header, std::size_t size, ByteRange& out) {
  header = text::trim(header);
  if (!text::startsWith(header, "bytes=")) return RangeResult::None;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeResult::None;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::None;
  std::string_view a = text::trim(spec.substr(0, dash));
  std::string_view b = text::trim(spec.substr(dash + 1));
  // A suffix range counts from the end: with size 1000, "bytes=-200" gives first 800 and length
  // 200, and "bytes=-5000" is clipped to all 1000 bytes.
  if (a.empty()) {
    auto n = parseNumber(b);
    if (!n) return RangeResult::None;
    if (*n == 0 || size == 0) return RangeResult::Unsatisfiable;
    std::size_t length = std::min(*n, size);
    out = {size - length, length};
    return RangeResult::Satisfiable;
  }
  auto first = parseNumber(a);
  if (!first) return RangeResult::None;
  // This also catches an empty file, so size - 1 below cannot wrap.
  if (*first >= size) return RangeResult::Unsatisfiable;
  std::size_t last = size - 1;
  if (!b.empty()) {
    auto l = parseNumber(b);
    if (!l || *l < *first) return RangeResult::None;
    // With size 1000, "bytes=900-1500" ends at 999, so the length is 100 and the answer says
    // "bytes 900-999/1000".
    last = std::min(*l, size - 1);
  }
  out = {*first, last - *first + 1};
  return RangeResult::Satisfiable;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::string_view contentTypeFor(std::string_view path) {
  // Looks at the last dot of the whole path: "a.tar.gz" searches for "gz", which the table lacks,
  // and so gets the octet-stream fallback.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext = text::toLower(path.substr(dot + 1));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},  {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},    {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"map", "application/json"},           {"svg", "image/svg+xml"},
      {"png", "image/png"},                  {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},                {"gif", "image/gif"},
      {"ico", "image/x-icon"},               {"webp", "image/webp"},
      {"woff", "font/woff"},                 {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},                   {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},  {"wasm", "application/wasm"},
      {"xml", "text/xml; charset=utf-8"},    {"pdf", "application/pdf"},
  };
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

bool serveStatic(const AssetTree& tree, std::string_view path, const Request& request, Response& response) {
  if (auto data = tree.file(path)) {
    // Set before the range is examined, so the 200, 206 and 416 answers all carry it.
    response.setHeader("Accept-Ranges", "bytes");
    ByteRange range{};
    auto rangeHeader = request.header("Range");
    RangeResult rr = rangeHeader ? parseRange(*rangeHeader, data->size(), range) : RangeResult::None;
    if (rr == RangeResult::Unsatisfiable) {
      response.setHeader("Content-Range", fmt::format("bytes */{}", data->size()));
      response.text(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
      return true;
    }
    if (rr == RangeResult::Satisfiable) {
      response.setHeader("Content-Range",
                         fmt::format("bytes {}-{}/{}", range.first, range.first + range.length - 1, data->size()));
      response.file(206, std::string(contentTypeFor(path)), data->substr(range.first, range.length));
      return true;
    }
    response.file(200, std::string(contentTypeFor(path)), *data);
    return true;
  }
  if (!tree.isDirectory(path)) return false;
  if (path.empty() || path.back() != '/') {
    // Folder links are relative, so the folder's address must end with "/".
    std::string location = std::string(request.path) + "/";
    // The query is kept across the redirect: "/docs" with query "a=1" moves to "/docs/?a=1".
    if (!request.query.empty()) location += "?" + request.query;
    response.setHeader("Location", location);
    response.empty(301);
    return true;
  }
  std::string listing = "<pre>\n";
  for (const auto& name : tree.list(path)) {
    std::string escaped = htmlEscape(name);
    listing += fmt::format("<a href=\"{}\">{}</a>\n", escaped, escaped);
  }
  listing += "</pre>\n";
  response.text(200, "text/html; charset=utf-8", std::move(listing));
  return true;
}

}  // namespace talvane::web
