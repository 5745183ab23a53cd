/*
 * Checks the UTF-8 text helpers table by table: quoting, JSON string escaping, rune decoding,
 * validation and repair, Unicode and ASCII case mapping, and trimming and splitting on white
 * space. Each case pairs raw bytes with the exact output. Invalid sequences, encoded surrogates,
 * non-printing code points and characters above U+FFFF are checked beside plain ASCII. Failures
 * print their input through Quote, which the first test pins down.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <vector>

namespace tarnwick::base {
namespace {

TEST(Quote, MatchesStrconvQuote) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"", R"("")"},
           {"abc", R"("abc")"},
           {"a\"b\\c", R"("a\"b\\c")"},
           {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
           {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
           {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},                 // printable Latin-1 kept
           {"\xE6\x97\xA5\xE6\x9C\xAC", "\"\xE6\x97\xA5\xE6\x9C\xAC\""},  // CJK kept
           {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},          // emoji kept
           {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                  // a real U+FFFD is printable
           {"\xff\xfe", R"("\xff\xfe")"},                          // invalid bytes one by one
           {"a\xe2\x82", R"("a\xe2\x82")"},                        // truncated sequence
           {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                  // encoded surrogate
           {"\xC2\x80", R"("\u0080")"},                            // C1 control
           {"\xC2\xAD", R"("\u00ad")"},                            // soft hyphen (format)
           {"\xC2\xA0", R"("\u00a0")"},                            // no-break space
           {"\xE2\x80\x8B", R"("\u200b")"},
           {"\xE2\x80\xA8", R"("\u2028")"},
           {"\xEF\xBB\xBF", R"("\ufeff")"},
           {"\xEF\xBF\xBF", R"("\uffff")"},
           {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
           {"\xF4\x80\x80\x80", R"("\U00100000")"},
       }) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(JSONString, EscapesLikeEncodingJSON) {
  struct Case { std::string_view in; bool html; std::string_view want; };
  for (const Case& c : std::initializer_list<Case>{
           {"a<b>&c", true, R"("a\u003cb\u003e\u0026c")"},
           {"a<b>&c", false, R"("a<b>&c")"},
           {"\xE2\x80\xA8\xE2\x80\xA9", false, R"("\u2028\u2029")"},
           {std::string_view("\x00\x08\x0c\n\r\t\x1f", 7), true, R"("\u0000\u0008\u000c\n\r\t\u001f")"},
           {"bad\xffutf", true, R"("bad\ufffdutf")"},
           {"bad\xe2\x82", true, R"("bad\ufffd\ufffd")"},
           {"\"\\/", true, R"("\"\\/")"},
           {"\x7f", true, "\"\x7f\""},
           {"\xC3\xA9", true, "\"\xC3\xA9\""},
       }) {
    EXPECT_EQ(JSONString(c.in, c.html), c.want) << c.want;
  }
}

// Invalid input reports RuneError with size 1, so a caller stepping by size always moves forward;
// only empty input gives size 0. Overlong forms, surrogates and values past U+10FFFF count as
// invalid even though their bytes look well formed.
TEST(DecodeRune, RejectsWhatGoRejects) {
  struct Case { std::string_view in; char32_t rune; int size; };
  for (const Case& c : std::initializer_list<Case>{
           {"", RuneError, 0},
           {"a", 'a', 1},
           {"\xC3\xA9", 0xE9, 2},
           {"\xE2\x82\xAC", 0x20AC, 3},
           {"\xF0\x9F\x98\x80", 0x1F600, 4},
           {"\xC0\x80", RuneError, 1},          // overlong
           {"\xE0\x80\x80", RuneError, 1},      // overlong
           {"\xED\xA0\x80", RuneError, 1},      // surrogate
           {"\xF4\x90\x80\x80", RuneError, 1},  // past U+10FFFF
           {"\xE2\x82", RuneError, 1},          // truncated
           {"\x80", RuneError, 1},
       }) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
}

// ValidUTF8 rejects any invalid byte. ToValidUTF8 puts one replacement for each run of adjacent
// invalid bytes, so "\xff\xfe" becomes a single "?", and so does a three-byte encoded surrogate;
// an empty replacement deletes the run.
TEST(ValidUTF8, RunsOfInvalidBytesBecomeOneReplacement) {
  EXPECT_TRUE(ValidUTF8("ok \xC3\xA9"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\xff" "c", "?"), "a?b?c");
  EXPECT_EQ(ToValidUTF8("\xed\xa0\x80", "?"), "?");
  EXPECT_EQ(ToValidUTF8("ok", "?"), "ok");
  EXPECT_EQ(ToValidUTF8("\xff", ""), "");
}

// Mapping is per code point, so the byte length may change, and invalid bytes come out as U+FFFD.
TEST(ToLower, MatchesStringsToLower) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"ABC def", "abc def"},
           {"H\xC3\x89LLO", "h\xC3\xA9llo"},
           {"\xC3\x97\xC3\x9E", "\xC3\x97\xC3\xBE"},  // multiplication sign stays, Thorn lowers
           {"\xC4\xB0STANBUL", "istanbul"},           // dotted capital I lowers to plain i
           {"\xCE\x91\xCE\x92\xCE\x93 \xCE\xA3 \xCE\x86 \xCE\x8F", "\xCE\xB1\xCE\xB2\xCE\xB3 \xCF\x83 \xCE\xAC \xCF\x8E"},
           {"\xD0\x9F\xD0\xA0\xD0\x98 \xD0\x81 \xD0\x80 \xD1\xA0 \xD2\x90 \xD3\x81 \xD3\x90",
            "\xD0\xBF\xD1\x80\xD0\xB8 \xD1\x91 \xD1\x90 \xD1\xA1 \xD2\x91 \xD3\x82 \xD3\x91"},
           {"\xC4\x80\xC4\x82\xC4\xB9\xC5\x81\xC5\x83\xC5\xB8\xC5\xB9", "\xC4\x81\xC4\x83\xC4\xBA\xC5\x82\xC5\x84\xC3\xBF\xC5\xBA"},
           {"a\xff" "B", "a\xEF\xBF\xBD" "b"},  // invalid bytes become U+FFFD as strings.Map does
           {"\xE1\xBA\x9E \xE1\xBA\xA0", "\xC3\x9F \xE1\xBA\xA1"},
       }) {
    EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
  }
}

// Only simple one-to-one mappings apply, so no character expands into several, and some results
// need a wider encoding than their input.
TEST(ToUpper, MatchesStringsToUpper) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"abc DEF 1.0", "ABC DEF 1.0"},
           {"h\xC3\xA9llo", "H\xC3\x89LLO"},
           {"\xC3\x9F", "\xC3\x9F"},                  // sharp s has no simple upper case; never "SS"
           {"\xC3\xBF \xC4\xB1", "\xC5\xB8 I"},         // y diaeresis and dotless i leave Latin-1 / ASCII
           {"\xC2\xB5", "\xCE\x9C"},                  // micro sign becomes capital mu
           {"\xC7\x85 \xC7\x86", "\xC7\x84 \xC7\x84"},  // title-case and lower-case DZ digraphs
           {"\xCF\x83\xCF\x82", "\xCE\xA3\xCE\xA3"},      // both sigmas
           {"\xE1\xBE\x80", "\xE1\xBE\x88"},            // simple mapping keeps the iota subscript form
           {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},      // Deseret, outside the BMP
           {"a\xff" "b", "A\xEF\xBF\xBD" "B"},
       }) {
    EXPECT_EQ(ToUpper(c.in), c.want) << Quote(c.in);
  }
}

// Only A to Z and a to z change; every other byte, including those of multi-byte characters,
// passes through.
TEST(ASCIIHelpers, CaseFoldOnlyASCII) {
  EXPECT_EQ(ToLowerASCII("MiXeD-\xC3\x89"), "mixed-\xC3\x89");
  EXPECT_EQ(ToUpperASCII("abc1"), "ABC1");
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-type"));
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  // '[' and '{' differ only in the 0x20 bit that separates ASCII case, so folding must test for
  // letters rather than just mask that bit.
  EXPECT_FALSE(EqualFoldASCII("[", "{"));  // differ by the case bit but are not letters
}

// Unicode white space, multi-byte spaces included, is trimmed from both ends; an invalid byte is
// not space and stays.
TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("\xC2\xA0\xE3\x80\x80 x y \xE2\x80\xA9\n"), "x y");
  EXPECT_EQ(TrimSpace(" \t\r\n"), "");
  EXPECT_EQ(TrimSpace("x\xff "), "x\xff");
  EXPECT_EQ(TrimSpace("\xC2\x85x"), "x");
  std::string_view s = "prefix-rest";
  // CutPrefix removes the prefix from s in place and returns true; CutSuffix returns false and
  // leaves s unchanged.
  EXPECT_TRUE(CutPrefix(s, "prefix-"));
  EXPECT_EQ(s, "rest");
  EXPECT_FALSE(CutSuffix(s, "x"));
}

// Splits at runs of Unicode white space and drops empty fields, so all-space input gives none, and
// a truncated sequence stays inside its field.
TEST(Fields, SplitsAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", {}},
           {" \t\v\f\r\n", {}},
           {"a  b\tc\n", {"a", "b", "c"}},
           {"\xC2\xA0x\xE3\x80\x80y\xC2\x85", {"x", "y"}},  // no-break, ideographic and next-line spaces
           {"\xff \xC3\xA9t\xC3\xA9", {"\xff", "\xC3\xA9t\xC3\xA9"}},  // an invalid byte is no space
           {"\xE2\x80", {"\xE2\x80"}},
           {"ab\xC2\xA0\xC3\xA9\xE3\x80\x80z", {"ab", "\xC3\xA9", "z"}},  // a wide space ends a field mid-run
       }) {
    EXPECT_EQ(Fields(c.in), c.want) << Quote(c.in);
  }
  std::array<std::string_view, 2> two;
  // FieldsInto fills only as many slots as the array has but returns the full count, so a result
  // above two.size() tells the caller that fields were left out.
  EXPECT_EQ(FieldsInto(" a b c ", two), 3u) << "counts past the room it has";
  EXPECT_EQ(two[0], "a");
  EXPECT_EQ(two[1], "b");
}

}  // namespace
}  // namespace tarnwick::base
