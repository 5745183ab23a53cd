#include "base/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>

namespace tarnwick::base::json {
namespace {

std::string roundTrip(std::string_view doc) {
  auto v = DecodeValue(doc);
  if (!v) return "decode error: " + v.error().Message();
  auto out = EncodeValue(*v);
  if (!out) return "encode error: " + out.error().Message();
  return *out;
}

TEST(JSONValue, WritesBackAsGenericDocuments) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           // Members sorted by key bytes, at every depth; whitespace dropped.
           {R"({"b": 1, "a": {"z": [true, false, null], "B": "x"}})", R"({"a":{"B":"x","z":[true,false,null]},"b":1})"},
           // A repeated member keeps its last value.
           {R"({"a": 1, "a": 2})", R"({"a":2})"},
           // Numbers are float64s in their shortest form.
           {"[1, 1.0, -0, 1.5e3, 1e21, 1e20, 0.000001, 0.0000001, 12345678901234567890, 1e-400]",
            "[1,1,-0,1500,1e+21,100000000000000000000,0.000001,1e-7,12345678901234567000,0]"},
           // HTML-sensitive characters are escaped, escapes are read, bad UTF-8 repaired.
           {R"(["<a href=\"x\">&</a>", "\u00e9\ud83d\ude00", "\u2028"])",
            R"(["\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","é😀","\u2028"])"},
           {"[\"\xff\"]", "[\"\xEF\xBF\xBD\"]"},
           {R"("top")", R"("top")"},
           {"null", "null"},
       }) {
    EXPECT_EQ(roundTrip(c.in), c.want) << c.in;
  }
}

TEST(JSONValue, RefusesWhatItCannotRead) {
  for (std::string_view doc : {"", "{", "{\"a\":1,}", "[1] [2]", "nul", "{\"a\" 1}", "1e400", "[-1e400]"}) {
    EXPECT_FALSE(DecodeValue(doc).has_value()) << doc;
  }
  EXPECT_EQ(DecodeValue("1e400").error().Message(), "json: cannot unmarshal number 1e400 into Go value of type float64");

  // Nesting is bounded, so freeing a hostile document cannot exhaust a small stack.
  std::string deep = std::string(kMaxValueDepth, '[') + std::string(kMaxValueDepth, ']');
  EXPECT_TRUE(DecodeValue(deep).has_value());
  deep = "[" + deep + "]";
  EXPECT_FALSE(DecodeValue(deep).has_value());
}

TEST(JSONValue, EncodingRefusesNumbersJSONCannotCarry) {
  auto out = EncodeValue(boost::json::value(std::nan("")));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "json: unsupported value: NaN");
  EXPECT_FALSE(EncodeValue(boost::json::value(HUGE_VAL)).has_value());
}

}  // namespace
}  // namespace tarnwick::base::json
