/*
 * Turns a JSON request body into typed fields, reporting problems as results rather than
 * exceptions. parseJsonObject accepts only a non-empty body that holds one object. FieldReader
 * then looks keys up in that object by reference, so the object must outlive the reader. A bad
 * field gives an empty or default value and reading goes on, so the values mean something only
 * once finish() has returned success.
 */
#include "web/api/binding.h"

#include <fmt/format.h>

namespace talvane::web::api {

const nlohmann::json* FieldReader::find(const char* key) {
  // An explicit null counts as absent, so {"version": null} passes the optional readers and fails
  // the required ones just as {} does.
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

void FieldReader::failOnce(std::string message) {
  // Later problems never replace the first. For a number in a required string field,
  // optionalString records "must be a string", and the "is required" that requiredString adds
  // afterwards is dropped.
  if (!error_) error_ = std::move(message);
}

std::optional<std::string> FieldReader::optionalString(const char* key) {
  const auto* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    failOnce(fmt::format("field '{}' must be a string", key));
    return std::nullopt;
  }
  return value->get<std::string>();
}

std::string FieldReader::requiredString(const char* key) {
  auto value = optionalString(key);
  if (!value || value->empty()) {
    failOnce(fmt::format("field '{}' is required", key));
    return {};
  }
  return *value;
}

std::optional<std::int64_t> FieldReader::optionalInt(const char* key) {
  const auto* value = find(key);
  if (!value) return std::nullopt;
  // Integers beyond the 64-bit signed range are refused rather than wrapped around.
  if (!value->is_number_integer() ||
      (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    failOnce(fmt::format("field '{}' must be an integer", key));
    return std::nullopt;
  }
  return value->get<std::int64_t>();
}

std::int64_t FieldReader::requiredIntBetween(const char* key, std::int64_t min, std::int64_t max) {
  // A wrong type also ends up as 0 here, but its error is already recorded and outlives a range
  // error. With a range of 1 to 10 a missing field is refused; with 0 to 10 it passes as 0.
  const std::int64_t value = optionalInt(key).value_or(0);
  if (value < min || value > max) failOnce(fmt::format("field '{}' must be between {} and {}", key, min, max));
  return value;
}

std::optional<std::int64_t> FieldReader::optionalIntAtLeast(const char* key, std::int64_t min) {
  auto value = optionalInt(key);
  if (value && *value < min) {
    failOnce(fmt::format("field '{}' must be at least {}", key, min));
    return std::nullopt;
  }
  return value;
}

std::optional<bool> FieldReader::optionalBool(const char* key) {
  const auto* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) {
    failOnce(fmt::format("field '{}' must be true or false", key));
    return std::nullopt;
  }
  return value->get<bool>();
}

std::optional<std::vector<std::string>> FieldReader::optionalStringList(const char* key) {
  const auto* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_array()) {
    failOnce(fmt::format("field '{}' must be a list of strings", key));
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_string()) {
      failOnce(fmt::format("field '{}' must be a list of strings", key));
      return std::nullopt;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> FieldReader::requiredStringList(const char* key) {
  auto value = optionalStringList(key);
  if (!value) {
    failOnce(fmt::format("field '{}' is required", key));
    return {};
  }
  return *value;
}

Result<> FieldReader::finish() const {
  if (error_) return fail(*error_);
  return {};
}

Result<nlohmann::json> parseJsonObject(const std::string& body) {
  if (body.empty()) return fail("request body is empty");
  // The false turns parse exceptions off; malformed text comes back as a discarded value, which
  // the next check catches.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("invalid JSON in request body");
  if (!j.is_object()) return fail("request body must be a JSON object");
  return j;
}

}  // namespace talvane::web::api
