// Every miner answer goes through the document check before it is embedded in an upload. For
// every input it must give exactly the answer of the plain check it replaced (the same fault
// offset, or none), the offset must lie within the input, and whether it accepts must agree with
// a full parser's verdict: nlohmann's, read with a depth count so that the nesting limit, which
// that parser does not have, is accounted for (as are the byte order mark it skips, the NUL
// byte it takes for the end of the input and numbers it refuses for overflowing a double).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "json_check_reference.h"
#include "telemetry/json_check.h"

namespace {

using talvane::telemetry::kMaxJsonDepth;

// Accepts everything and stops the parse where a container would nest deeper than the limit.
class DepthLimit : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool tooDeep = false;
  bool numberOverflow = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    numberOverflow = e.id == 406;  // a number beyond a double's range, which the grammar allows
    return false;
  }

 private:
  bool open() {
    if (depth_ == kMaxJsonDepth) {
      tooDeep = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
};

std::string shown(std::string_view text) { return text.size() > 200 ? std::string(text.substr(0, 200)) + "..." : std::string(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fault = talvane::telemetry::jsonFault(text);
  const auto before = talvane::telemetry::reference::jsonFault(text);

  FUZZ_CHECK(fault == before, "'%s': fault %lld, before %lld", shown(text).c_str(),
             fault ? static_cast<long long>(*fault) : -1LL, before ? static_cast<long long>(*before) : -1LL);
  FUZZ_CHECK(!fault || *fault <= size, "fault %zu beyond %zu bytes", *fault, size);

  // The parser skips a byte order mark; the check refuses it where it stands.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    FUZZ_CHECK(fault == std::size_t{0}, "a byte order mark was not refused at its first byte");
    return 0;
  }
  // The parser takes a NUL byte for the end of its input; JSON has no place for one.
  if (text.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(fault.has_value(), "a NUL byte was accepted");
    return 0;
  }
  DepthLimit sax;
  const bool accepted = nlohmann::json::sax_parse(text.begin(), text.end(), &sax);
  if (sax.tooDeep) {
    // Valid as far as the parser got, then too deep: refused, at the bracket past the limit.
    FUZZ_CHECK(fault && *fault < size && (text[*fault] == '[' || text[*fault] == '{'), "'%s': nesting beyond the limit not refused",
               shown(text).c_str());
    return 0;
  }
  if (sax.numberOverflow) return 0;  // the parser judged a value, not the grammar, from there on
  FUZZ_CHECK(accepted == !fault, "'%s': the parser %s it, the check %s", shown(text).c_str(),
             accepted ? "accepts" : "refuses", fault ? "refuses" : "accepts");
  return 0;
}
