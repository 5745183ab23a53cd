#include "base/json_decode.h"

#include <gtest/gtest.h>

namespace tarnwick::base::json {
namespace {

TEST(MatchField, ExactNameFirstThenCaseFolded) {
  static const Field fields[] = {{"Name", Type::String}, {"name", Type::String}, {"skip", Type::String}};
  struct Case {
    std::string_view key;
    int want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"name", 1}, {"Name", 0}, {"NAME", 0}, {"\xC5\xBFkip", 2}, {"sKIP", 2}, {"nam", -1}, {"namee", -1}}) {
    EXPECT_EQ(MatchField(fields, c.key), c.want) << c.key;
  }
}

TEST(Scanner, UnescapesAndSkips) {
  const std::string doc = std::string(R"({"a\u00e9\ud83d\ude00\ud800":[1,{"x":[]}],"b":")") + "\xff\"}";
  Scanner s(doc);
  ASSERT_EQ(*s.Next(), Token::BeginObject);
  ASSERT_EQ(*s.Next(), Token::Key);
  EXPECT_EQ(s.Text(), "a\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
  ASSERT_TRUE(s.SkipValue());
  ASSERT_EQ(*s.Next(), Token::Key);
  ASSERT_EQ(*s.Next(), Token::String);
  EXPECT_EQ(s.Text(), "\xEF\xBF\xBD") << "invalid UTF-8 becomes U+FFFD";
  ASSERT_EQ(*s.Next(), Token::EndObject);
  ASSERT_EQ(*s.Next(), Token::End);
}

}  // namespace
}  // namespace tarnwick::base::json
