/*
 * Gives handlers header lookups that ignore case and setters that fill in a whole answer. Each
 * body setter sets the status, leaves just one of body and staticBody in use, and marks the
 * response handled; a later call replaces the earlier answer's body.
 */
#include "web/http_types.h"

#include "core/json_text.h"
#include "core/strings.h"

namespace talvane::web {

// The view points into this request's own header list; of repeated headers the first is returned.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::string Request::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return value;
  return {};
}

// A replaced header keeps its place and the spelling of its name.
void Response::setHeader(std::string_view name, std::string value) {
  for (auto& [key, existing] : headers) {
    if (text::iequals(key, name)) {
      existing = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

void Response::json(int code, const nlohmann::json& value) {
  text(code, "application/json; charset=utf-8", jsonText(value));
}

void Response::json(int code, const nlohmann::ordered_json& value) {
  text(code, "application/json; charset=utf-8", jsonText(value));
}

void Response::text(int code, std::string contentType, std::string bytes) {
  status = code;
  setHeader("Content-Type", std::move(contentType));
  body = std::move(bytes);
  // bodyView() prefers staticBody, so one left from an earlier file() call would hide the new
  // text.
  staticBody.reset();
  handled = true;
}

void Response::empty(int code) {
  status = code;
  body.clear();
  staticBody.reset();
  handled = true;
}

void Response::file(int code, std::string contentType, std::string_view bytes) {
  status = code;
  setHeader("Content-Type", std::move(contentType));
  body.clear();
  // Only the view is kept: the bytes must stay alive until the answer is written.
  staticBody = bytes;
  handled = true;
}

}  // namespace talvane::web
