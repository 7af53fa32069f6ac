// The error body of every REST endpoint: {"code", "error_code", "message"}.
#pragma once

#include <string>
#include <string_view>

#include "web/http_types.h"

namespace talvane::web::api {

enum class ErrorClass {
  Validation = 1,
  Binding = 2,
  NotFound = 3,
  Config = 4,
  ServiceNotReady = 5,
  ExternalAPI = 6,
  Internal = 7,
  FirmwareResolve = 8,
  FirmwareFetch = 9,
  SettingsSave = 10,
  RemoveASIC = 11,
  Parse = 12,
  // Too many long operations (key batches, deletions, network checks, downloads) are running:
  // this agent's addition, answered with 503 so that a client tries again later.
  Busy = 13,
  // The agent's own sign-in is on and the caller is not signed in (401), or its address has
  // to wait after failed attempts (429).
  Unauthorized = 14,
  TooManyAttempts = 15,
};

struct APIError {
  int Code = 0;
  std::string ErrorCode;
  std::string Message;

  static APIError of(ErrorClass errorClass, std::string message);
  // "[%d] %s: %s"
  [[nodiscard]] std::string text() const;
};

std::string_view errorCodeName(ErrorClass errorClass);

// Answers with the error body and the given HTTP status.
void writeError(Response& response, int status, ErrorClass errorClass, std::string message);

// 503 "busy: N operations running, try again": a long operation refused at its bound.
void writeBusy(Response& response, int running);

}  // namespace talvane::web::api
