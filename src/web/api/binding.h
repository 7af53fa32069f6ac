// Request binding shared by every handler that takes a JSON body: decode the body into a
// fresh request model (unknown keys ignored), check the model's rules, and on any failure
// answer 400 "binding_error" with the reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "web/api/api_error.h"
#include "web/http_types.h"

namespace talvane::web::api {

// Reads the fields of one JSON object; the first problem is kept and reported by finish().
class FieldReader {
 public:
  explicit FieldReader(const nlohmann::json& object) : object_(object) {}

  std::optional<std::string> optionalString(const char* key);
  // Present and non-empty.
  std::string requiredString(const char* key);
  std::optional<std::int64_t> optionalInt(const char* key);
  // Present (a missing number counts as 0) and within [min, max].
  std::int64_t requiredIntBetween(const char* key, std::int64_t min, std::int64_t max);
  // Absent, or at least min.
  std::optional<std::int64_t> optionalIntAtLeast(const char* key, std::int64_t min);
  std::optional<bool> optionalBool(const char* key);
  std::optional<std::vector<std::string>> optionalStringList(const char* key);
  // Present (an empty list is the handler's business).
  std::vector<std::string> requiredStringList(const char* key);

  [[nodiscard]] Result<> finish() const;

 private:
  const nlohmann::json* find(const char* key);
  void failOnce(std::string message);

  const nlohmann::json& object_;
  std::optional<std::string> error_;
};

// Parses the request body as one JSON object. An empty body is a decoding failure.
Result<nlohmann::json> parseJsonObject(const std::string& body);

// Binds the body into Model (which provides `static Model read(FieldReader&)`). On failure
// the 400 answer is written and nullopt returned.
template <typename Model>
std::optional<Model> bindJSON(const Request& request, Response& response) {
  auto object = parseJsonObject(request.body);
  if (!object) {
    writeError(response, 400, ErrorClass::Binding, object.error().message);
    return std::nullopt;
  }
  FieldReader reader(*object);
  Model model = Model::read(reader);
  if (auto ok = reader.finish(); !ok) {
    writeError(response, 400, ErrorClass::Binding, ok.error().message);
    return std::nullopt;
  }
  return model;
}

}  // namespace talvane::web::api
