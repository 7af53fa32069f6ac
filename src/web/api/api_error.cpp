/*
 * Turns an error class into the JSON error answer. The numeric code and the name both come from
 * the same class through APIError::of(), so they cannot disagree, while the HTTP status is the
 * caller's separate choice. writeBusy() goes through writeError() and then adds a retry header.
 */
#include "web/api/api_error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace talvane::web::api {

std::string_view errorCodeName(ErrorClass errorClass) {
  switch (errorClass) {
    case ErrorClass::Validation: return "validation_error";
    case ErrorClass::Binding: return "binding_error";
    case ErrorClass::NotFound: return "not_found";
    case ErrorClass::Config: return "config_error";
    case ErrorClass::ServiceNotReady: return "service_not_ready";
    case ErrorClass::ExternalAPI: return "external_api_error";
    case ErrorClass::Internal: return "internal_error";
    case ErrorClass::FirmwareResolve: return "firmware_resolve_error";
    case ErrorClass::FirmwareFetch: return "firmware_fetch_error";
    case ErrorClass::SettingsSave: return "settings_save_error";
    case ErrorClass::RemoveASIC: return "remove_asic_error";
    case ErrorClass::Parse: return "parse_error";
    case ErrorClass::Busy: return "busy";
    case ErrorClass::Unauthorized: return "unauthorized";
    case ErrorClass::TooManyAttempts: return "too_many_attempts";
  }
  // Reached only by a value that matches no enumerator; without a default label, compilers can
  // warn when a new class lacks a name.
  return "internal_error";
}

APIError APIError::of(ErrorClass errorClass, std::string message) {
  // The enumerator's number is what clients receive, so renumbering ErrorClass changes the
  // answers.
  return APIError{static_cast<int>(errorClass), std::string(errorCodeName(errorClass)), std::move(message)};
}

std::string APIError::text() const { return fmt::format("[{}] {}: {}", Code, ErrorCode, Message); }

void writeError(Response& response, int status, ErrorClass errorClass, std::string message) {
  APIError error = APIError::of(errorClass, std::move(message));
  // The ordered type keeps the fields in insertion order; plain nlohmann::json would sort them by
  // key.
  nlohmann::ordered_json body;
  body["code"] = error.Code;
  body["error_code"] = error.ErrorCode;
  body["message"] = error.Message;
  response.json(status, body);
}

void writeBusy(Response& response, int running) {
  // With running = 3 the body has code 13, error_code "busy" and message "busy: 3 operations
  // running, try again".
  writeError(response, 503, ErrorClass::Busy, fmt::format("busy: {} operations running, try again", running));
  // The client may try again as soon as one of them ends; a second is a fair first wait.
  response.setHeader("Retry-After", "1");
}

}  // namespace talvane::web::api
