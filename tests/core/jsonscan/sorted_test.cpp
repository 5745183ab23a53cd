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
      // Values copied whole when nothing in them needs changing: an outer
      // object in order must still sort an inner one, and white space deep
      // inside an otherwise compact value must still go.
      {R"({"a":{"c":1,"b":[2,{"e":0,"d":0}]},"b":[]})", R"({"a":{"b":[2,{"d":0,"e":0}],"c":1},"b":[]})",
       R"({"a":{"c":1,"b":[2,{"e":0,"d":0}]},"b":[]})"},
      {R"({"a":[1,{"b":[2, 3]}],"c":"x y"})", R"({"a":[1,{"b":[2,3]}],"c":"x y"})", R"({"a":[1,{"b":[2,3]}],"c":"x y"})"},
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

// A document is checked once and then walked at any depth; escaped keys at
// several levels must each come back decoded with their own value.
TEST(SortedJSON, DocumentWalksCheckedLevels) {
  const std::string text =
      R"({"z":[{"\u0062":{"\u0079":1,"x":[true]},"a":null}],"\u0061":"s","m":{"k":{"\u006a":2}}})";
  auto doc = Document::Parse(text);
  ASSERT_TRUE(doc);
  const Document& d = *doc;
  auto top = d.Members(Document::Root);
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].key, "a");
  EXPECT_EQ(d.Raw(top[0].value), "\"s\"");
  EXPECT_EQ(top[2].key, "z");
  auto list = d.Elements(top[2].value);
  ASSERT_EQ(list.size(), 1u);
  auto el = d.Members(list[0]);
  ASSERT_EQ(el.size(), 2u);
  EXPECT_EQ(el[0].key, "a");
  EXPECT_TRUE(d.IsNull(el[0].value));
  EXPECT_EQ(el[1].key, "b");
  auto inner = d.Members(el[1].value);
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(inner[0].key, "x");
  EXPECT_EQ(inner[1].key, "y");
  EXPECT_EQ(d.Raw(inner[1].value), "1");
  auto k = d.Members(Document::Find(top, "m")->value);
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(d.Members(k[0].value)[0].key, "j");
  EXPECT_TRUE(d.Members(top[0].value).empty());
  EXPECT_TRUE(d.Elements(top[1].value).empty());

  // Members replaced or added by the caller go out as given, the rest
  // compacted (and sorted when asked) from the document.
  auto members = d.Members(el[1].value);
  Document::Set(members, "y", "\"new\"");
  Document::Set(members, "w", "[]");
  std::string out;
  d.AppendObject(out, members, true);
  EXPECT_EQ(out, R"({"w":[],"x":[true],"y":"new"})");

  for (const std::string bad : {"{\"a\":1", "[1] 2", "{\"\\u12\":1}"}) EXPECT_FALSE(Document::Parse(bad)) << bad;
}

}  // namespace
}  // namespace tarnwick::jsonscan
