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

// Strings and white space are scanned many bytes at a time: whatever byte
// ends the fast run must be found at every position, on both sides of a
// block boundary and in the tail that is scanned byte by byte.
TEST(Scanner, FindsTheEndOfARunAtEveryPosition) {
  struct Kind {
    std::string name, middle, want;  // want: the middle as decoded, or the error for a control byte
  };
  const Kind kinds[] = {
      {"plain", "", ""},
      {"escape", "\\n", "\n"},
      {"quote escape", "\\\"", "\""},
      {"utf-8", "\xC3\xA9", "\xC3\xA9"},
      {"invalid utf-8", "\xFF", "\xEF\xBF\xBD"},
      {"control byte", "\x01", "error"},
  };
  for (const Kind& k : kinds) {
    for (size_t before = 0; before <= 40; ++before) {
      for (size_t after : {size_t{0}, size_t{5}, size_t{17}}) {
        const std::string text = std::string(before, 'a') + k.middle + std::string(after, 'b');
        const std::string doc = "[\"" + text + "\"]";
        Scanner s(doc);
        ASSERT_EQ(*s.Next(), Token::BeginArray);
        auto t = s.Next();
        if (k.want == "error") {
          ASSERT_FALSE(t) << k.name << " " << before;
          EXPECT_EQ(t.error().Message(), "json: invalid byte 0x01 in string literal at offset " + std::to_string(2 + before))
              << k.name << " " << before;
          continue;
        }
        ASSERT_TRUE(t) << k.name << " " << before << ": " << t.error().Message();
        EXPECT_EQ(s.Text(), std::string(before, 'a') + k.want + std::string(after, 'b')) << k.name << " " << before;
        EXPECT_EQ(*s.Next(), Token::EndArray) << k.name << " " << before;
      }
      // Cut off inside the string: the scan must stop at the document's end.
      const std::string cutDoc = "[\"" + std::string(before, 'a') + k.middle;
      Scanner cut(cutDoc);
      ASSERT_EQ(*cut.Next(), Token::BeginArray);
      EXPECT_FALSE(cut.Next()) << k.name << " cut " << before;
    }
  }
  for (size_t n = 0; n <= 40; ++n) {
    const std::string ws = std::string(n / 2, ' ') + std::string(n % 3, '\n') + std::string(n % 5, '\t') + "\r";
    const std::string doc = ws + "[" + ws + "\"x\"" + ws + "," + ws + "1" + ws + "]" + ws;
    Scanner s(doc);
    std::string got;
    for (;;) {
      auto t = s.Next();
      ASSERT_TRUE(t) << n << ": " << t.error().Message();
      if (*t == Token::End) break;
      got += *t == Token::BeginArray ? "[" : *t == Token::EndArray ? "]" : std::string(s.Text());
    }
    EXPECT_EQ(got, "[x1]") << "white space of " << ws.size() << " bytes";
  }
}

}  // namespace
}  // namespace tarnwick::base::json
