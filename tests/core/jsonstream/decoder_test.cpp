/*
 * Tests the streaming decoder's three ways of consuming one member value: skipping it, decoding it
 * into a record through a visitor, and decoding it as the value of one field of that record. Each
 * document is a fixed three-key object fed in reads of 1, 3 and about a million bytes, so tokens
 * and strings also straddle refills. Whatever the read size, the outcome must match: either the
 * collected fields or the error message with any offset cut off.
 */
#include "core/jsonstream/decoder.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/json_decode.h"
#include "support/scripted_reader.h"

namespace tarnwick::jsonstream {
namespace {

using testing::ScriptedReader;
namespace json = base::json;

// Field 0 "k" takes a string and field 1 "tags" a map of strings, so a number for "k" or an array
// as a map value is refused, as the error cases expect.
const json::Field PairF[] = {{"k", json::Type::String}, {"tags", json::Type::Map, nullptr, json::Type::String}};
const json::Record Pair{PairF};

// String with field index 0 sets k; any other index stores the value under the key from the last
// MapKey call, so each map key must be reported before its value.
struct collect final : json::Visitor {
  std::string k;
  std::map<std::string, std::string> tags;
  std::string key;
  void String(const json::Record&, int f, std::string_view v) override {
    if (f == 0) {
      k = v;
    } else {
      tags[key] = v;
    }
  }
  void MapKey(const json::Record&, int, std::string_view key_) override { key = key_; }
};

// Walks {"a": <skipped>, "b": <decoded>, "c": <decoded as a member>} with
// the input cut into small reads, so values cross window refills.
TEST(Decoder, SkipsAndDecodesOneValueAtATime) {
  struct Case {
    std::string_view doc, want;  // want: "k|tag=value" or the error
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"a":{"x":[1,"]}",{}]},"b":{"k":"v","tags":{"t":"1"}},"c":{"u":"2","n":null}})", "v|n=,t=1,u=2"},
           {R"({"a":"s","b":null,"c":null})", "|"},
           {R"({"a":[1,2}],"b":{},"c":{}})", "json: invalid character '}' after array element"},
           {R"({"a":1,"b":{"k":5},"c":{}})", R"(json: cannot decode number into field "k" of type string)"},
           {R"({"a":1,"b":{},"c":{"u":[]}})", R"(json: cannot decode array into a value of "tags" of type string)"},
           {R"({"a":1,"b":{"k":"v"})", "unexpected EOF"},
       }) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      ScriptedReader r(ScriptedReader::Chunks(c.doc, chunk));
      Decoder dec(r);
      collect v;
      auto run = [&]() -> base::Status {
        // The first Next consumes the opening brace; each later Next yields the next key, checked
        // against "a", "b", "c" in order.
        if (auto t = dec.Next(); !t) return base::Fail(t.error());
        for (std::string_view want : {"a", "b", "c"}) {
          auto key = dec.Next();
          if (!key) return base::Fail(key.error());
          EXPECT_EQ(key->text, want);
          // The value of "a" holds "]}" inside a string, which skipping must not take as an end;
          // "c" is decoded as if it were field 1, so its members land in tags, and the expected
          // "n=" shows a null there still leaves an empty entry.
          base::Status st = want == "a"   ? dec.SkipValue()
                            : want == "b" ? dec.DecodeValue(Pair, v)
                                          : dec.DecodeMember(Pair, 1, v);
          if (!st) return st;
        }
        auto end = dec.Next();
        if (!end) return base::Fail(end.error());
        return base::Ok();
      };
      base::Status st = run();
      std::string got;
      if (st) {
        got = v.k + "|";
        // Example: k "v" and tags {n:"", t:"1", u:"2"} give "v|n=,t=1,u=2"; a comma goes before
        // every entry but the first, found by the string still ending in '|'.
        for (const auto& [tag, val] : v.tags) got += (got.back() == '|' ? "" : ",") + tag + "=" + val;
      } else {
        got = st.error().Message();
        // The offset of a syntax error depends on nothing but the document.
        if (auto at = got.find(" at offset"); at != std::string::npos) got.resize(at);
      }
      EXPECT_EQ(got, c.want) << c.doc << " in reads of " << chunk;
    }
  }
}

}  // namespace
}  // namespace tarnwick::jsonstream
