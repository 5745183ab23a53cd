/*
 * Tests jsonscan, which finds object members and array elements in raw JSON text as byte ranges
 * without building a tree, and adds key decoding, path lookup and rewriting that copies every
 * untouched byte. The walk helper turns each Member's offsets back into raw key and value text
 * from the same document. The cases pin down what the scanner checks and what it lets through:
 * bare words, mismatched bracket kinds and trailing bytes pass. Structural faults give
 * errMalformedJSON, and a top-level value that is not an object gives errNotObject. A callback's
 * own error stops the walk and is returned unchanged.
 */
#include "core/jsonscan/jsonscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::jsonscan {
namespace {

// keys and values hold every member delivered before the walk ended, so failing cases can also
// check the members seen before the fault.
struct Walk {
  std::vector<std::string> keys, values;
  base::Status st;
};

Walk walk(std::string_view doc) {
  Walk w;
  w.st = EachMember(doc, [&](const Member& m) -> base::Status {
    // Member stores only offsets, so Key and Value must be given the same document that was
    // scanned.
    w.keys.emplace_back(m.Key(doc));
    w.values.emplace_back(m.Value(doc));
    return base::Ok();
  });
  return w;
}

// An empty string stands for success, so expected errors can be compared as text.
std::string errText(const base::Status& st) { return st ? "" : st.error().Message(); }

TEST(EachMember, FindsMemberRangesOrFailsWithItsTwoErrors) {
  struct Case {
    std::string_view doc;
    std::vector<std::string> keys, values;
    std::string_view err;
  };
  // Members before a fault are still delivered: {"a":1,} hands over "a" before failing. In
  // {"a":{"b":"}"} the inner object closes, so "a" is delivered, but the outer brace is missing.
  for (const Case& c : std::initializer_list<Case>{
           {"{}", {}, {}, ""},
           {" \r\n\t{ }", {}, {}, ""},
           {R"({"a":1})", {R"("a")"}, {"1"}, ""},
           // white space around keys and values is not part of the ranges
           {"{ \"a\" :\t[1, {\"x\": \"]}\"}] \n, \"b\":\"c\" }", {R"("a")", R"("b")"},
            {"[1, {\"x\": \"]}\"}]", R"("c")"}, ""},
           // escaped quotes and backslashes inside strings
           {R"({"k\"ey":"v\\","q":"\"}"})", {R"("k\"ey")", R"("q")"}, {R"("v\\")", R"("\"}")"}, ""},
           // bare words and odd scalars pass; a colon does not end a scalar
           {R"({"a":nul,"b":1:2})", {R"("a")", R"("b")"}, {"nul", "1:2"}, ""},
           // bracket kinds are not matched
           {R"({"a":[1}})", {R"("a")"}, {"[1}"}, ""},
           // trailing bytes after the object are not examined
           {R"({"a":1} garbage ]]")", {R"("a")"}, {"1"}, ""},
           {"", {}, {}, "JSON value is not an object"},
           {"  \n", {}, {}, "JSON value is not an object"},
           {"[1]", {}, {}, "JSON value is not an object"},
           {R"("{}")", {}, {}, "JSON value is not an object"},
           {R"({"a":1,})", {R"("a")"}, {"1"}, "malformed JSON"},
           {R"({"a":1)", {R"("a")"}, {"1"}, "malformed JSON"},
           {R"({"a":1 "b":2})", {R"("a")"}, {"1"}, "malformed JSON"},
           {R"({a:1})", {}, {}, "malformed JSON"},
           {R"({"a" 1})", {}, {}, "malformed JSON"},
           {R"({"a":})", {}, {}, "malformed JSON"},
           {R"({"a":)", {}, {}, "malformed JSON"},
           {R"({"a)", {}, {}, "malformed JSON"},
           {R"({"a":"x)", {}, {}, "malformed JSON"},
           {R"({"a":{"b":"}"})", {R"("a")"}, {R"({"b":"}"})"}, "malformed JSON"},
           {R"({"a":"\")", {}, {}, "malformed JSON"},
       }) {
    Walk w = walk(c.doc);
    EXPECT_EQ(errText(w.st), c.err) << c.doc;
    EXPECT_EQ(w.keys, c.keys) << c.doc;
    EXPECT_EQ(w.values, c.values) << c.doc;
  }
}

TEST(EachMember, OffsetsCoverQuotesAndStopAtTheCallersError) {
  // Offsets are half-open and include the quotes: after the leading space and '{', the key runs
  // from 2 to 6 and "cd" from 9 to 13.
  std::string_view doc = R"( {"ab" : "cd" , "e":2})";
  std::vector<Member> seen;
  const base::Error stop = base::Error::New("stop");
  auto st = EachMember(doc, [&](const Member& m) -> base::Status {
    seen.push_back(m);
    // Returning an error from the first callback stops the walk, so "e" is never seen.
    return base::Fail(stop);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(stop));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].KeyStart, 2u);
  EXPECT_EQ(seen[0].KeyEnd, 6u);
  EXPECT_EQ(seen[0].ValStart, 9u);
  EXPECT_EQ(seen[0].ValEnd, 13u);
}

TEST(EachMember, MalformedErrorsKeepTheirIdentity) {
  auto st = EachMember(R"({"a":1,})", [](const Member&) { return base::Ok(); });
  ASSERT_FALSE(st);
  // The errors keep their identity under base::Is, so callers can tell malformed input from a
  // non-object.
  EXPECT_TRUE(base::Is(st.error(), errMalformedJSON));
  st = EachMember("[]", [](const Member&) { return base::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errNotObject));
}

TEST(EachElement, HandsOverRawElementsInOrder) {
  struct Case {
    std::string_view doc;
    std::vector<std::string> elems;
    std::string_view err;
  };
  // Unlike EachMember, a non-array or empty input here is reported as malformed JSON. Elements
  // before a fault are delivered, and trailing text after the closing bracket is ignored.
  for (const Case& c : std::initializer_list<Case>{
           {"[]", {}, ""},
           {" [ ] ", {}, ""},
           {R"([1, "a]", {"b":[2]} ,null])", {"1", R"("a]")", R"({"b":[2]})", "null"}, ""},
           {"[1] trailing", {"1"}, ""},
           {R"({"a":1})", {}, "malformed JSON"},
           {"", {}, "malformed JSON"},
           {"[1,,2]", {"1"}, "malformed JSON"},
           {"[1,]", {"1"}, "malformed JSON"},
           {"[1 2]", {"1"}, "malformed JSON"},
           {"[1", {"1"}, "malformed JSON"},
       }) {
    std::vector<std::string> got;
    auto st = EachElement(c.doc, [&](std::string_view e) -> base::Status {
      got.emplace_back(e);
      return base::Ok();
    });
    EXPECT_EQ(errText(st), c.err) << c.doc;
    EXPECT_EQ(got, c.elems) << c.doc;
  }
}

TEST(KeyDecoding, PlainKeysAreTakenAsWrittenAndEscapedOnesDecoded) {
  struct Case {
    std::string_view raw, text;
    bool ok;
  };
  // Keys without escapes are returned as their raw bytes, unchecked. Once any escape is present,
  // the whole key is decoded: surrogate pairs join into one UTF-8 character and invalid bytes
  // become the replacement character. A bad escape gives no value, and then KeyIs fails even
  // against "".
  for (const Case& c : std::initializer_list<Case>{
           {R"("versions")", "versions", true},
           {R"("")", "", true},
           {R"("ver\u0073ions")", "versions", true},
           {R"("a\"b\\c\/d\n")", "a\"b\\c/d\n", true},
           {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", true},
           // without an escape the bytes are not checked, invalid UTF-8 included
           {"\"\xff\xfe\"", "\xff\xfe", true},
           // with one, the decoder repairs invalid UTF-8 as it does everywhere
           {"\"\\n\xff\"", "\n\xEF\xBF\xBD", true},
           {R"("\x")", "", false},
           {R"("\u12")", "", false},
       }) {
    auto k = Key(c.raw);
    ASSERT_EQ(k.has_value(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(*k, c.text) << c.raw;
      EXPECT_TRUE(KeyIs(c.raw, c.text)) << c.raw;
    } else {
      EXPECT_FALSE(KeyIs(c.raw, "")) << c.raw;
    }
  }
  // KeyIs needs an exact match: neither a prefix nor a longer text matches.
  EXPECT_FALSE(KeyIs(R"("versions")", "version"));
  EXPECT_FALSE(KeyIs(R"("versions")", "versionsx"));
  EXPECT_TRUE(StringIs(R"("1.0.0")", "1.0.0"));
  EXPECT_TRUE(StringIs(R"("1\u002e0")", "1.0"));
  // StringIs needs a quoted JSON string, so the bare number 1 fails, as does a lone quote.
  EXPECT_FALSE(StringIs("1", "1"));
  EXPECT_FALSE(StringIs(R"(")", ""));
  EXPECT_FALSE(Key("\"").has_value());
}

TEST(FindMember, LastOccurrenceWinsAndEscapedKeysMatch) {
  std::string_view doc = R"({"a":1,"b":2,"\u0061":3})";
  auto m = FindMember(doc, "a");
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->Value(doc), "3");
  auto none = FindMember(doc, "c");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // the whole object is walked: a fault after the match still fails
  auto bad = FindMember(R"({"a":1,"b":})", "a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), errMalformedJSON));
}

TEST(Lookup, FollowsPathsAndTreatsNonObjectsAsMissing) {
  std::string_view doc = R"({"dist":{"tarball":"https://r/x-1.tgz","n":5,"o":{"k":"v"}},"s":"str"})";
  struct Case {
    std::vector<std::string_view> path;
    std::string_view raw;
  };
  // An empty path returns the whole document. A missing key, or a step into a string or number,
  // gives an empty result rather than an error.
  for (const Case& c : std::initializer_list<Case>{
           {{}, doc},
           {{"dist", "tarball"}, R"("https://r/x-1.tgz")"},
           {{"dist", "o"}, R"({"k":"v"})"},
           {{"dist", "o", "k"}, R"("v")"},
           {{"dist", "missing"}, ""},
           {{"s", "x"}, ""},
           {{"dist", "n", "x"}, ""},
       }) {
    auto v = Lookup(doc, c.path);
    ASSERT_TRUE(v.has_value()) << c.path.size();
    EXPECT_EQ(*v, c.raw) << c.path.size();
  }
  // Malformed JSON along the path is still an error.
  auto bad = Lookup(R"({"a":{"b":1,}})", {"a", "b"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), errMalformedJSON));
}

TEST(LookupString, DecodesStringsAndCountsOtherValuesAsMissing) {
  std::string_view doc = R"({"v":"1.0\u002e0","n":12,"o":{},"t":true,"bad":"\q"})";
  struct Case {
    std::string_view key;
    std::optional<std::string> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"v", "1.0.0"}, {"n", std::nullopt}, {"o", std::nullopt}, {"t", std::nullopt}, {"x", std::nullopt}}) {
    auto s = LookupString(doc, {c.key});
    ASSERT_TRUE(s.has_value()) << c.key;
    EXPECT_EQ(*s, c.want) << c.key;
  }
  // A string with a bad escape fails outright rather than being treated as missing.
  EXPECT_FALSE(LookupString(doc, {"bad"}).has_value());
}

TEST(RewriteMembers, CopiesEveryUntouchedByte) {
  std::string_view doc = " {\"a\" :  \"old\" ,\n \"b\":[1, 2] ,\"a\":{\"x\":1}}\n trailing";
  std::string out;
  // When no member is rewritten, the output equals the input byte for byte, white space and
  // trailing text included.
  ASSERT_TRUE(RewriteMembers(out, doc, [](std::string&, const Member&) { return Rewritten{}; }));
  EXPECT_EQ(out, doc);

  out.clear();
  // A rewrite replaces only the value range with what the callback appended; the spacing around
  // the value stays. Both duplicate "a" members are rewritten.
  ASSERT_TRUE(RewriteMembers(out, doc, [&](std::string& buf, const Member& m) {
    if (!KeyIs(m.Key(doc), "a")) return Rewritten{};
    buf.append("\"new\"");
    return Rewritten{true, {}};
  }));
  EXPECT_EQ(out, " {\"a\" :  \"new\" ,\n \"b\":[1, 2] ,\"a\":\"new\"}\n trailing");
}

TEST(RewriteMembers, FailureLeavesRewrittenPrefixAndUntouchedRest) {
  const base::Error stop = base::Error::New("stop");
  std::string_view doc = R"({"a":1,"b":2,"c":3})";
  std::string out;
  // The callback's error stops the walk after its own rewrite has been written, and the remaining
  // bytes are copied unchanged.
  auto st = RewriteMembers(out, doc, [&](std::string& buf, const Member& m) {
    if (!KeyIs(m.Key(doc), "b")) return Rewritten{};
    buf.append("20");
    return Rewritten{true, stop};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(stop));
  EXPECT_EQ(out, R"({"a":1,"b":20,"c":3})");

  out.clear();
  std::string_view broken = R"({"a":1,"b":2,})";
  // Rewrites made before the fault are kept, and the rest is copied raw, so the trailing comma and
  // brace survive.
  st = RewriteMembers(out, broken, [](std::string& buf, const Member&) {
    buf.append("0");
    return Rewritten{true, {}};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), errMalformedJSON));
  EXPECT_EQ(out, R"({"a":0,"b":0,})");
}

TEST(WriteFilteredObject, KeepsRawMembersAndAppendsEscapedExtras) {
  using Extra = std::pair<std::string_view, std::string_view>;
  struct Case {
    std::string_view doc;
    std::vector<std::string_view> keep;
    std::vector<Extra> extras;
    std::string_view want, err;
  };
  // The predicate sees decoded keys but members are copied raw from key to value, keeping inner
  // spacing and rejoining with bare commas. Extras are written as JSON strings with '<', '>' and
  // '&' escaped and invalid UTF-8 replaced. The braces and extras are written even when the walk
  // fails.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"a":1,"b":2})", {}, {}, "{}", ""},
           {"{ \"a\" : 1 ,\"b\":2, \"c\" :[ 3 ]}", {"a", "c"}, {}, "{\"a\" : 1,\"c\" :[ 3 ]}", ""},
           {R"({"\u0062":2})", {"b"}, {}, R"({"\u0062":2})", ""},
           {R"({"a":1})", {}, {{"1.0.0", "<b>&"}}, R"({"1.0.0":"\u003cb\u003e\u0026"})", ""},
           {R"({"a":1})", {"a"}, {{"k", "\xff"}, {"x", "y"}}, R"({"a":1,"k":"\ufffd","x":"y"})", ""},
           // the extras and the brace are written even when the walk fails
           {R"({"a":1,"b")", {"a"}, {{"x", "y"}}, R"({"a":1,"x":"y"})", "malformed JSON"},
           {R"({"\q":1})", {}, {{"x", "y"}}, R"({"x":"y"})", "json: invalid character 'q' in string escape code at offset 2"},
       }) {
    std::string out;
    auto st = WriteFilteredObject(
        out, c.doc,
        [&](std::string_view k) { return std::find(c.keep.begin(), c.keep.end(), k) != c.keep.end(); },
        c.extras);
    EXPECT_EQ(out, c.want) << c.doc;
    EXPECT_EQ(errText(st), c.err) << c.doc;
  }
}

}  // namespace
}  // namespace tarnwick::jsonscan
