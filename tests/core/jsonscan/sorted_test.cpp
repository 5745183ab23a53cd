// Strict reading and compact, sorted re-encoding with values kept as written.
#include "core/jsonscan/sorted.h"

#include <gtest/gtest.h>

namespace tarnwick::jsonscan {
namespace {

TEST(SortedJSON, CompactsAndSortsKeepingValueText) {
  struct Case {
    std::string in, sorted, unsorted;
  } cases[] = {
      {" { \"b\" : 1.0 , \"a\" : [ 1e3 , -0.5E-2 , \"x\\u00e9\\/\" ] } ", R"({"a":[1e3,-0.5E-2,"x\u00e9\/"],"b":1.0})",
       R"({"b":1.0,"a":[1e3,-0.5E-2,"x\u00e9\/"]})"},
      // Nested objects are sorted too; a repeated key keeps its last value.
      {R"({"z":{"y":true,"x":null},"k":1,"k":2})", R"({"k":2,"z":{"x":null,"y":true}})",
       R"({"z":{"y":true,"x":null},"k":1,"k":2})"},
      // Escaped keys sort by their decoded text: "\u0061" is "a".
      {R"({"b":0,"\u0061":1})", R"({"\u0061":1,"b":0})", R"({"b":0,"\u0061":1})"},
      {"12345678901234567890123", "12345678901234567890123", "12345678901234567890123"},
      {"[]", "[]", "[]"},
      {"{}", "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    ASSERT_TRUE(AppendCompact(out, c.in, true));
    EXPECT_EQ(out, c.sorted);
    out.clear();
    ASSERT_TRUE(AppendCompact(out, c.in, false));
    EXPECT_EQ(out, c.unsorted);
  }
}

TEST(SortedJSON, RefusesWhatIsNotJSON) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  for (const std::string& bad : std::vector<std::string>{"", "{", "{\"a\"}", "{\"a\":}", "[1,]", "{\"a\":1,}", "tru", "nul", "01", "1.", "-", "1e",
                          "\"a", "\"\\x\"", "\"\\u12g4\"", "\"a\nb\"", "{} {}", "{a:1}", "[1 2]", "'a'", deep}) {
    SCOPED_TRACE(bad);
    std::string out = "kept";
    EXPECT_FALSE(AppendCompact(out, bad, true));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(SortedMembers(bad));
  }
}

TEST(SortedJSON, MembersAndElements) {
  auto members = SortedMembers(R"( {"b": [1, 2], "a": "x", "b": {"c": 3}} )");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].key, "a");
  EXPECT_EQ((*members)[0].value, "\"x\"");
  EXPECT_EQ((*members)[1].value, R"({"c": 3})");
  EXPECT_FALSE(SortedMembers("[1]"));

  auto elements = ArrayElements(R"([ {"a": 1} , "s", 3 ])");
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::string_view>{R"({"a": 1})", "\"s\"", "3"}));
  EXPECT_FALSE(ArrayElements("{}"));

  EXPECT_EQ(StringValue("\"a\\\"b\""), "a\"b");
  EXPECT_EQ(StringValue("3"), std::nullopt);

  std::string out;
  ASSERT_TRUE(AppendObject(out, {{"a<", "1"}, {"b", R"({"d":1,"c":2})"}}, true));
  EXPECT_EQ(out, R"({"a<":1,"b":{"c":2,"d":1}})");
}

}  // namespace
}  // namespace tarnwick::jsonscan
