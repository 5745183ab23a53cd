#include "handlers/html/tokenizer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace tarnwick::html {
namespace {

// One letter per token type, then the token's bytes: "S<a>" is a start tag.
std::vector<std::string> tokens(std::string_view doc) {
  std::vector<std::string> out;
  Tokenizer z(doc);
  for (TokenType t; (t = z.Next()) != TokenType::End;) {
    static constexpr char kLetter[] = "?TSEXCD";
    out.push_back(kLetter[static_cast<int>(t)] + std::string(z.Raw()));
  }
  return out;
}

TEST(Tokenizer, SplitsHostileMarkupIntoTokensThatKeepEveryByte) {
  struct Case {
    std::string_view doc;
    std::vector<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"<a href=\"x\">t</a>", {"S<a href=\"x\">", "Tt", "E</a>"}},
           {"<A HREF=x/><br/>", {"X<A HREF=x/>", "X<br/>"}},
           // A ">" inside a quoted value does not end the tag.
           {"<a title='>' href=\"a>b\">t</a>", {"S<a title='>' href=\"a>b\">", "Tt", "E</a>"}},
           // A "<" that opens no markup is text.
           {"1 < 2 <3 <", {"T1 < 2 <3 <"}},
           // Markup inside a script or a style block is text up to its own end tag.
           {"<script>if (a<b) x='<a href=\"y\">'; '</a>'</script><p>",
            {"S<script>", "Tif (a<b) x='<a href=\"y\">'; '</a>'", "E</script>", "S<p>"}},
           {"<STYLE></style >x", {"S<STYLE>", "E</style >", "Tx"}},
           {"<script>never closed <a>", {"S<script>", "Tnever closed <a>"}},
           {"<title></titles></title>", {"S<title>", "T</titles>", "E</title>"}},
           // Comments, doctypes, CDATA-like and processing-instruction text.
           {"<!DOCTYPE html><!-- <a href=x>y</a> --><p>", {"D<!DOCTYPE html>", "C<!-- <a href=x>y</a> -->", "S<p>"}},
           {"<!--><!---><!-- a --!>b", {"C<!-->", "C<!--->", "C<!-- a --!>", "Tb"}},
           {"<![CDATA[<a>]]>", {"C<![CDATA[<a>", "T]]>"}},
           {"<?xml version=\"1.0\"?></ x></>", {"C<?xml version=\"1.0\"?>", "C</ x>", "T</>"}},
           {"<!-- never closed <a>", {"C<!-- never closed <a>"}},
           // A tag the input cuts short is text, not lost.
           {"x<a href=\"y", {"Tx", "T<a href=\"y"}},
           {"<a href=y", {"T<a href=y"}},
           {"</a", {"T</a"}},
       }) {
    EXPECT_EQ(tokens(c.doc), c.want) << c.doc;
    std::string joined;
    for (const std::string& t : tokens(c.doc)) joined += t.substr(1);
    EXPECT_EQ(joined, c.doc);
  }
}

TEST(Tokenizer, LowerCasesNamesAndDecodesAttributeValues) {
  Tokenizer z(R"(<A HREF="pkg&#45;1.0.tar.gz&#x23;sha256=00&amp;x" Data-Q='a"b' =odd bare checked>)");
  ASSERT_EQ(z.Next(), TokenType::StartTag);
  EXPECT_EQ(z.TagName(), "a");
  std::vector<std::pair<std::string, std::string>> got;
  for (const Attribute& a : z.Attrs()) got.emplace_back(a.Key, a.Val);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"href", "pkg-1.0.tar.gz#sha256=00&x"}, {"data-q", "a\"b"}, {"=odd", ""}, {"bare", ""}, {"checked", ""}}));
}

TEST(UnescapeString, DecodesReferences) {
  struct Case {
    std::string_view in;
    bool attr;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a&amp;b&lt;&gt;&quot;&apos;&num;&sol;", false, "a&b<>\"'#/"},
           {"&#65;&#x42;&#X43;&#68", false, "ABCD"},
           {"&#0;&#xD800;&#x110000;&#99999999999;", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
           {"&#128;&#x9F;", false, "\u20AC\u0178"},
           {"&unknown; &; &# &#x; &", false, "&unknown; &; &# &#x; &"},
           // Without ";" only the old names decode, and not before "=" or a letter in an attribute.
           {"&amp &ampx &lt3", false, "& &x <3"},
           {"?a=1&amp=2&ltx &amp", true, "?a=1&amp=2&ltx &"},
       }) {
    EXPECT_EQ(UnescapeString(c.in, c.attr), c.want) << c.in;
  }
}

}  // namespace
}  // namespace tarnwick::html
