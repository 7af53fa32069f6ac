/*
 * Serves the telemetry upload route on the mock monitoring API and tells tests what was uploaded.
 * The constructor installs a handler that reads the current answer and observer from shared state,
 * which the setters replace atomically while server threads run. Uploads are not stored here:
 * uploads() and waitForUploads() filter the API's own request record by method and path.
 * summarizeUpload feeds both the observer and uploads().
 */
#include "fakes/mock_telemetry_api.h"

namespace talvane::fakes {

// Tracks just the nesting depth and the current depth-1 key. In
// {"data":[{},{}],"farm_hash_id":"ab"} the two '{' met at depth 2 give miners = 2, and the final
// '}' ends the farm_hash_id value, kept as "ab" with its quotes.
UploadSummary summarizeUpload(std::string_view body) {
  // Depth 1 is the upload object, depth 2 the "data" array, depth 3 one miner's record.
  UploadSummary s;
  s.bytes = body.size();
  int depth = 0;
  bool inData = false;
  bool sawDataArray = false;
  std::string_view lastString;  // the last string read at depth 1 (a key once ':' follows)
  std::string_view currentKey;  // the depth-1 key whose value is being read
  std::size_t valueStart = std::string_view::npos;
  bool topLevelObject = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') {
      const std::size_t start = i;
      // Skipping whole strings keeps brackets, colons and commas inside them out of the depth
      // count. A backslash takes the next character with it, so an escaped quote does not end the
      // string.
      for (++i; i < body.size() && body[i] != '"'; ++i) {
        if (body[i] == '\\') ++i;
      }
      if (depth == 1) lastString = body.substr(start + 1, i - start - 1);
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        if (depth == 0) topLevelObject = c == '{';
        if (depth == 1 && currentKey == "data" && c == '[') {
          inData = true;
          sawDataArray = true;
        }
        if (depth == 2 && inData && c == '{') ++s.miners;
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        if (depth == 1) inData = false;
        // The last member has no comma after it, so its value ends at the bracket that closes the
        // upload object.
        if (depth == 0 && valueStart != std::string_view::npos && currentKey == "farm_hash_id") {
          s.farmHashID = std::string(body.substr(valueStart, i - valueStart));
        }
        break;
      case ':':
        if (depth == 1) {
          currentKey = lastString;
          valueStart = i + 1;
        }
        break;
      case ',':
        if (depth == 1) {
          if (currentKey == "farm_hash_id" && valueStart != std::string_view::npos) {
            s.farmHashID = std::string(body.substr(valueStart, i - valueStart));
          }
          currentKey = {};
          valueStart = std::string_view::npos;
        }
        break;
      default: break;
    }
  }
  if (s.farmHashID) {
    auto& v = *s.farmHashID;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\n')) v.erase(v.begin());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\n')) v.pop_back();
  }
  s.wellFormed = topLevelObject && depth == 0 && sawDataArray;
  return s;
}

MockTelemetryApi::MockTelemetryApi(MockMonitoringApi& api) : api_(api) {
  // The handler holds its own reference to the shared state and none to this object. Loading the
  // answer once keeps status and delay from the same setAnswer call.
  api_.setRoute("POST", std::string(kPath), [shared = shared_](const MonitoringRequest& request) {
    const auto answer = shared->answer.load();
    MockAnswer out;
    out.status = answer->status;
    out.body =
        answer->status == 204 ? "" : (answer->status == 200 ? R"({"success":true})" : R"({"error":"upload refused"})");
    out.delay = answer->delay;
    if (const auto observer = shared->observer.load()) {
      UploadSummary summary = summarizeUpload(request.body);
      summary.bodyTime = request.bodyTime;
      (*observer)(summary, out.status);
    }
    return out;
  });
}

void MockTelemetryApi::setAnswer(int status, std::chrono::milliseconds delay) {
  shared_->answer.store(std::make_shared<const Answer>(Answer{status, delay}));
}

void MockTelemetryApi::setObserver(std::function<void(const UploadSummary&, int)> observer) {
  shared_->observer.store(std::make_shared<const std::function<void(const UploadSummary&, int)>>(std::move(observer)));
}

std::vector<TelemetryUpload> MockTelemetryApi::uploads() const {
  std::vector<TelemetryUpload> out;
  for (const auto& request : api_.requests()) {
    if (request.method != "POST" || request.path() != kPath) continue;
    TelemetryUpload upload;
    // Works on the recorded body: one longer than the API's keptBodyBytes is not kept there, so
    // only the observer gets its figures.
    upload.summary = summarizeUpload(request.body);
    upload.summary.bodyTime = request.bodyTime;
    upload.body = request.body;
    upload.contentType = request.header("Content-Type");
    upload.authorization = request.header("Authorization");
    upload.status = request.status;
    out.push_back(std::move(upload));
  }
  return out;
}

bool MockTelemetryApi::waitForUploads(std::size_t count, std::chrono::milliseconds timeout) const {
  return api_.waitFor(
      [&] {
        std::size_t n = 0;
        // Counts over the whole record, so uploads that came before this call count too.
        for (const auto& request : api_.requests()) n += request.method == "POST" && request.path() == kPath ? 1 : 0;
        return n >= count;
      },
      timeout);
}

}  // namespace talvane::fakes
