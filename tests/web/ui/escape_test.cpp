// Each escaper against the values that would break out of its place.
#include "web/ui/escape.h"

#include <gtest/gtest.h>

namespace tarnwick::web {
namespace {

// Shared by every table in this file: an input and the exact output expected for it.
struct Case {
  std::string_view in, want;
};

// & is escaped even inside an existing entity, so escaping twice changes the text again. Quotes
// become numeric entities, and UTF-8, U+2028 included, passes through unchanged.
TEST(Escape, HTMLTextEndsNoTagAndNoQuotedAttribute) {
  for (const Case& c : std::initializer_list<Case>{
           {"left-pad", "left-pad"},
           {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
           {"a\"b'c", "a&#34;b&#39;c"},
           {"a>b", "a&gt;b"},  // each character alone is enough to need escaping
           {"it's", "it&#39;s"},
           {"&amp;", "&amp;amp;"},
           {"caf\xC3\xA9 \xE2\x80\xA8", "caf\xC3\xA9 \xE2\x80\xA8"},
       }) {
    EXPECT_EQ(EscapeHTML(c.in), c.want) << c.in;
  }
}

// On top of HTML text escaping, = and backtick are escaped, and a NUL byte becomes U+FFFD (EF BF
// BD). The NUL input is built with an explicit length of 3 so the view keeps the zero byte.
TEST(Escape, AttributeAlsoCoversUnquotedBreakers) {
  for (const Case& c : std::initializer_list<Case>{
           {"bg-red-100 text-red-700", "bg-red-100 text-red-700"},
           {"x\" onmouseover=\"alert(1)", "x&#34; onmouseover&#61;&#34;alert(1)"},
           {"`x`", "&#96;x&#96;"},
           {std::string_view("a\0b", 3), "a\xEF\xBF\xBD" "b"},
       }) {
    EXPECT_EQ(EscapeAttr(c.in), c.want) << c.in;
  }
}

// Relative paths and http, https and mailto URLs are kept and attribute-escaped. A javascript,
// vbscript or data scheme, in any case and with whitespace before or inside it, becomes
// "#unsafe-url".
TEST(Escape, URLAttributeRefusesScriptSchemes) {
  for (const Case& c : std::initializer_list<Case>{
           {"https://proxy.example/ui", "https://proxy.example/ui"},
           {"http://127.0.0.1:8080/ui/?q=a&b", "http://127.0.0.1:8080/ui/?q&#61;a&amp;b"},
           {"/ui/package/npm/x", "/ui/package/npm/x"},
           {"mailto:ops@example.com", "mailto:ops@example.com"},
           {"javascript:alert(1)", "#unsafe-url"},
           {"JaVaScRiPt:alert(1)", "#unsafe-url"},
           {" \tjava\nscript:alert(1)", "#unsafe-url"},
           {"data:text/html,<script>", "#unsafe-url"},
           {"vbscript:x", "#unsafe-url"},
           {"https://x.example/\"><script>", "https://x.example/&#34;&gt;&lt;script&gt;"},
       }) {
    EXPECT_EQ(EscapeURLAttr(c.in), c.want) << c.in;
  }
}

// Letters, digits and "-._~" stay, as does "..". "@", "/", "?", "#", "%", space, quote and "<" are
// percent-encoded, and so is each UTF-8 byte separately.
TEST(Escape, PathSegmentStaysOneSegment) {
  for (const Case& c : std::initializer_list<Case>{
           {"1.0.0-beta_1~x", "1.0.0-beta_1~x"},
           {"@scope/pkg", "%40scope%2Fpkg"},
           {"1.0?x#y%z", "1.0%3Fx%23y%25z"},
           {"..", ".."},
           {"a b\"<", "a%20b%22%3C"},
           {"\xC3\xA9", "%C3%A9"},
       }) {
    EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
  }
}

TEST(Escape, ScriptTextsCannotCloseTheScript) {
  for (const Case& c : std::initializer_list<Case>{
           {"plain", "\"plain\""},
           {"</script><script>alert(1)</script>", "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""},
           {"<!--", "\"\\u003c!--\""},
           {"a&b\"c\\", "\"a\\u0026b\\\"c\\\\\""},
           {"line\xE2\x80\xA8sep\xE2\x80\xA9", "\"line\\u2028sep\\u2029\""},
       }) {
    EXPECT_EQ(EscapeScriptString(c.in), c.want) << c.in;
  }
  // A document encoded elsewhere (without HTML escaping) gets the same treatment.
  EXPECT_EQ(EscapeScriptJSON("{\"name\":\"</script>\xE2\x80\xA8&\"}"),
            "{\"name\":\"\\u003c/script\\u003e\\u2028\\u0026\"}");
}

}  // namespace
}  // namespace tarnwick::web
