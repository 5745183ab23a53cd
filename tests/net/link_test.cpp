/*
 * Checks the Link header parser. ParseLinks splits a header value into links, each with its target
 * text, the target's offset into the value and the raw parameter text that follows it. LinkParams
 * then parses that parameter text into a map keyed by lowercased names, and LinkRelations turns it
 * into lowercased relation names. Table-driven cases pin down quoting, escaping, stray text and
 * the malformed inputs that yield nothing.
 */
#include "net/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnwick::net {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Commas inside quoted parameters, even after an escaped quote, do not end a link. Text outside
// angle brackets is skipped. An empty "<>" still counts, with an empty target, while an unclosed
// "<" yields no link.
TEST(LinkHeader, SplitsLinksWhereTheyEnd) {
  struct Case {
    std::string_view value;
    std::vector<std::string_view> targets;
  };
  const Case cases[] = {
      {R"(<a>; rel=next, <b>; rel="last")", {"a", "b"}},
      {R"(<a>; title="x, <not-a-link>", <b>)", {"a", "b"}},
      {R"(<a>; title="esc \" , <still-quoted>", <b>)", {"a", "b"}},
      {R"(junk, <a>,, <>; rel=x)", {"a", ""}},
      {"no links at all", {}},
      {"<unclosed", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got;
    for (const Link& l : ParseLinks(c.value)) {
      got.push_back(l.Target);
      // Slicing the original value at TargetStart for the target's length must reproduce the
      // target.
      EXPECT_EQ(c.value.substr(l.TargetStart, l.Target.size()), l.Target) << c.value;
    }
    EXPECT_EQ(got, c.targets) << c.value;
  }
  auto links = ParseLinks(R"(<a> ; rel=next ; x="1,2", <b>)");
  ASSERT_EQ(links.size(), 2u);
  // Params is kept raw, from just after ">" to the comma that ends the link, with spaces and
  // quoted commas included.
  EXPECT_EQ(links[0].Params, R"( ; rel=next ; x="1,2")");
}

// A malformed parameter list gives no relations at all, never a partial list: a duplicate name, a
// missing value, an unclosed quote, a missing semicolon, trailing text or an empty name. A
// trailing semicolon is tolerated.
TEST(LinkHeader, ParametersAndRelations) {
  struct Case {
    std::string_view params;
    std::vector<std::string> rels;
  };
  const Case cases[] = {
      {"; rel=next", {"next"}},
      {R"(; REL = "Next  Latest-Version" )", {"next", "latest-version"}},
      {R"(; title="a;b"; rel="next")", {"next"}},
      {R"(; title="a\"b"; rel=next)", {"next"}},
      {"; rel=next;", {"next"}},
      {"", {}},
      {"; title=x", {}},
      {"; rel=next; rel=prev", {}},   // a parameter given twice
      {"; rel", {}},                 // no value
      {"; rel=", {}},
      {"; rel=\"next", {}},          // unclosed quote
      {" rel=next", {}},             // no semicolon
      {"; rel=next junk", {}},
      {"; =next", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LinkRelations(c.params), c.rels) << c.params;
  }
  auto p = LinkParams(R"(; Title="a \"quoted\" text"; type="application/json")");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at("title"), R"(a "quoted" text)");
  EXPECT_EQ(p->at("type"), "application/json");
  // A value followed by stray text makes LinkParams return an empty result rather than a partial
  // map.
  EXPECT_FALSE(LinkParams("; a=b c"));
  // An empty quoted rel value gives no relation names.
  EXPECT_THAT(LinkRelations("; rel=\"\""), IsEmpty());
}

}  // namespace
}  // namespace tarnwick::net
