// Integer fields of request bodies: any JSON integer the 64-bit field can hold is bound as
// itself; a larger one is refused instead of being wrapped into a negative number.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/api/binding.h"

namespace talvane::web::api {
namespace {

struct IntModel {
  std::optional<std::int64_t> value;
  static IntModel read(FieldReader& r) { return {r.optionalInt("v")}; }
};

TEST(Binding, IntegerFieldsHoldTheirValueOrAreRefused) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> bound;  // nullopt: refused
  } cases[] = {
      {R"({"v":60})", 60},
      {R"({"v":-5})", -5},
      {R"({"v":9223372036854775807})", INT64_MAX},
      {R"({"v":-9223372036854775808})", INT64_MIN},
      {R"({"v":9223372036854775808})", std::nullopt},
      {R"({"v":18446744073709551615})", std::nullopt},
      {R"({"v":60.5})", std::nullopt},
  };
  for (const auto& c : cases) {
    Request request;
    request.body = c.body;
    Response response;
    const auto model = bindJSON<IntModel>(request, response);
    if (c.bound) {
      ASSERT_TRUE(model.has_value()) << c.body << ": " << response.body;
      EXPECT_EQ(model->value, c.bound) << c.body;
    } else {
      EXPECT_FALSE(model.has_value()) << c.body << " bound as " << (model ? *model->value : 0);
      EXPECT_EQ(response.status, 400) << c.body;
      const auto error = nlohmann::json::parse(response.body);
      EXPECT_EQ(error["error_code"], "binding_error") << c.body;
      EXPECT_EQ(error["message"], "field 'v' must be an integer") << c.body;
    }
  }
}

}  // namespace
}  // namespace talvane::web::api
