// REST bodies are bound into request models before any handler logic runs. Whatever the body,
// binding either yields a model holding exactly the body's values, or answers 400 with an
// APIError "binding_error" body; it never throws.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "web/api/binding.h"

namespace api = talvane::web::api;
using nlohmann::json;

namespace {

// Every kind of field a request model reads, under the settings update body's keys.
struct Model {
  // The optional fields stay empty when their key is missing or null; nodeId and macs are plain
  // because a body without them must be refused.
  std::optional<std::string> apiKey, scanNetworks;
  std::optional<std::int64_t> scanInterval;
  std::optional<std::vector<std::string>> versions;
  std::string nodeId;
  std::vector<std::string> macs;

  // The same key strings are repeated in valid() and in the comparisons at the end of the target,
  // so a key changed here must change there too.
  static Model read(api::FieldReader& r) {
    Model m;
    m.apiKey = r.optionalString("api_key");
    m.scanInterval = r.optionalInt("scan_interval");
    m.scanNetworks = r.optionalString("scan_networks");
    m.versions = r.optionalStringList("firmware_version_list");
    m.nodeId = r.requiredString("node_id");
    m.macs = r.requiredStringList("macs");
    return m;
  }
};

// A missing key and an explicit null both give nullptr. The pointer refers into body, which must
// outlive it.
const json* present(const json& body, const char* key) {
  const auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// A JSON integer the model's 64-bit signed field can hold; larger ones are refused, not wrapped.
bool isInt64(const json& value) {
  if (!value.is_number_integer()) return false;
  // The parser stores non-negative integers as unsigned, so only those can exceed the limit:
  // 9223372036854775807 passes, 9223372036854775808 does not. 18446744073709551616 no longer fits
  // 64 bits, is parsed as a float and already fails the check above.
  return !value.is_number_unsigned() || value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
}

// An empty array counts as a list of strings, so "macs": [] is acceptable.
bool isStringList(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

// Whether the body satisfies the model's rules, decided from the parsed JSON alone.
bool valid(const json& body) {
  const auto* apiKey = present(body, "api_key");
  const auto* interval = present(body, "scan_interval");
  const auto* networks = present(body, "scan_networks");
  const auto* versions = present(body, "firmware_version_list");
  const auto* nodeId = present(body, "node_id");
  const auto* macs = present(body, "macs");
  // The null tests come first in each clause because they guard the dereference. An optional key
  // may be absent but not of the wrong type; node_id must also be non-empty.
  return (!apiKey || apiKey->is_string()) && (!interval || isInt64(*interval)) &&
         (!networks || networks->is_string()) && (!versions || isStringList(*versions)) && nodeId &&
         nodeId->is_string() && !nodeId->get<std::string>().empty() && macs && isStringList(*macs);
}

// get() throws on a value of another type, so this and listAt() may be called only once valid()
// has accepted the body.
std::optional<std::string> stringAt(const json& body, const char* key) {
  const auto* value = present(body, key);
  if (!value) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::vector<std::string>> listAt(const json& body, const char* key) {
  const auto* value = present(body, key);
  if (!value) return std::nullopt;
  return value->get<std::vector<std::string>>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talvane::web::Request request;
  request.method = "POST";
  request.body.assign(reinterpret_cast<const char*>(data), size);
  talvane::web::Response response;

  std::optional<Model> model;
  try {
    model = api::bindJSON<Model>(request, response);
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, "binding threw: %s", e.what());
  }

  // With exceptions turned off, malformed text gives a discarded value, which counts as not
  // bindable below.
  const json body = json::parse(request.body, nullptr, false);
  // A body such as [] or 5 parses but has no keys to look up, so the object test precedes valid().
  const bool bindable = !body.is_discarded() && body.is_object() && valid(body);
  FUZZ_CHECK(model.has_value() == bindable, "bound=%d but the body is %s", model.has_value(),
             bindable ? "valid" : "invalid");

  if (!model) {
    FUZZ_CHECK(response.status == 400, "refusal answered %d", response.status);
    const json error = json::parse(response.body, nullptr, false);
    FUZZ_CHECK(!error.is_discarded() && error.is_object(), "refusal body is not a JSON object: %s",
               response.body.c_str());
    // The defaults 0 and "" make an absent key fail the comparison, and contains() must precede
    // error["message"], since indexing a const object needs an existing key.
    FUZZ_CHECK(error.value("code", 0) == 2 && error.value("error_code", "") == "binding_error" &&
                   error.contains("message") && error["message"].is_string() &&
                   !error["message"].get<std::string>().empty(),
               "refusal body is not a binding APIError: %s", response.body.c_str());
    return 0;
  }

  FUZZ_CHECK(response.body.empty() && !response.handled, "a bound request already has an answer");
  FUZZ_CHECK(model->apiKey == stringAt(body, "api_key"), "api_key differs");
  FUZZ_CHECK(model->scanNetworks == stringAt(body, "scan_networks"), "scan_networks differs");
  FUZZ_CHECK(model->nodeId == stringAt(body, "node_id"), "node_id differs");
  FUZZ_CHECK(model->versions == listAt(body, "firmware_version_list"), "firmware_version_list differs");
  FUZZ_CHECK(model->macs == listAt(body, "macs"), "macs differs");
  if (const auto* interval = present(body, "scan_interval")) {
    // Comparing as JSON goes by numeric value: 5 is unsigned in the parsed body and signed in the
    // model, yet both are equal.
    FUZZ_CHECK(model->scanInterval && json(*model->scanInterval) == *interval, "scan_interval differs");
  } else {
    // A missing or null interval must stay empty rather than turn into 0.
    FUZZ_CHECK(!model->scanInterval, "scan_interval appeared");
  }
  return 0;
}
