/*
 * Both overloads leave valid non-ASCII text unescaped; they differ only in the JSON type they
 * take.
 */
#include "core/json_text.h"

namespace talvane {

std::string jsonText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonText(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace talvane
