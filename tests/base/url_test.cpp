#include "base/url.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace tarnwick::base {
namespace {

TEST(ParseURL, SplitsComponentsLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view scheme, opaque, host, path, raw_path, raw_query, fragment, raw_fragment;
    bool force_query;
    std::string_view string;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"HTTP://example.com/a/../b", "http", "", "example.com", "/a/../b", "", "", "", "", false,
            "http://example.com/a/../b"},
           {"mailto:joe@example.com", "mailto", "joe@example.com", "", "", "", "", "", "", false,
            "mailto:joe@example.com"},
           {"/path?", "", "", "", "/path", "", "", "", "", true, "/path?"},
           {"//host/p", "", "", "host", "/p", "", "", "", "", false, "//host/p"},
           {"///x", "", "", "", "///x", "", "", "", "", false, "///x"},
           {"http://[::1]:80/x", "http", "", "[::1]:80", "/x", "", "", "", "", false, "http://[::1]:80/x"},
           {"http://[fe80::1%25en0]:8080/", "http", "", "[fe80::1%en0]:8080", "/", "", "", "", "", false,
            "http://[fe80::1%25en0]:8080/"},
           {"a:b/c", "a", "b/c", "", "", "", "", "", "", false, "a:b/c"},
           // An escaped slash survives through RawPath.
           {"http://x/a%2Fb%3Fc", "http", "", "x", "/a/b?c", "/a%2Fb%3Fc", "", "", "", false,
            "http://x/a%2Fb%3Fc"},
           // Default escaping of a non-ASCII path needs no RawPath...
           {"http://x/caf%C3%A9", "http", "", "x", "/caf\xC3\xA9", "", "", "", "", false, "http://x/caf%C3%A9"},
           // ...but lower-case escapes are not the default, so they are kept.
           {"http://h/%e2%82%ac", "http", "", "h", "/\xE2\x82\xAC", "/%e2%82%ac", "", "", "", false,
            "http://h/%e2%82%ac"},
           {"http://x/%7e", "http", "", "x", "/~", "/%7e", "", "", "", false, "http://x/%7e"},
           {"http://x/a;b,c", "http", "", "x", "/a;b,c", "", "", "", "", false, "http://x/a;b,c"},
           {"http:opaque?q#f", "http", "opaque", "", "", "", "q", "f", "", false, "http:opaque?q#f"},
           {"http://x/p?a=1#", "http", "", "x", "/p", "", "a=1", "", "", false, "http://x/p?a=1"},
           {"http://x/p#a%2Fb", "http", "", "x", "/p", "", "", "a/b", "a%2Fb", false, "http://x/p#a%2Fb"},
           {"http://x/#frag!()*'", "http", "", "x", "/", "", "", "frag!()*'", "frag!()*'", false,
            "http://x/#frag!()*'"},
           {"*", "", "", "", "*", "", "", "", "", false, "*"},
           {"http://x/p?q=a b&c", "http", "", "x", "/p", "", "q=a b&c", "", "", false, "http://x/p?q=a b&c"},
       }) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Opaque, c.opaque) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawPath, c.raw_path) << c.in;
    EXPECT_EQ(u->RawQuery, c.raw_query) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
    EXPECT_EQ(u->RawFragment, c.raw_fragment) << c.in;
    EXPECT_EQ(u->ForceQuery, c.force_query) << c.in;
    EXPECT_EQ(u->String(), c.string) << c.in;
  }
}

TEST(ParseURL, UserinfoHostPortAndRedaction) {
  auto u = ParseURL("http://user:pa%20ss@Example.COM:8080/a%2Fb/c d?q=1&r=x y#frag%20x");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  ASSERT_TRUE(u->User.has_value());
  EXPECT_EQ(u->User->Username, "user");
  EXPECT_EQ(u->User->Password, "pa ss");
  EXPECT_TRUE(u->User->PasswordSet);
  EXPECT_EQ(u->Host, "Example.COM:8080");
  EXPECT_EQ(u->Hostname(), "Example.COM");
  EXPECT_EQ(u->Port(), "8080");
  EXPECT_EQ(u->Path, "/a/b/c d");
  EXPECT_EQ(u->RawPath, "/a%2Fb/c d");
  // The raw path is not a valid encoding (it has a space), so the default escaping wins.
  EXPECT_EQ(u->EscapedPath(), "/a/b/c%20d");
  EXPECT_EQ(u->String(), "http://user:pa%20ss@Example.COM:8080/a/b/c%20d?q=1&r=x y#frag%20x");
  EXPECT_EQ(u->Redacted(), "http://user:xxxxx@Example.COM:8080/a/b/c%20d?q=1&r=x y#frag%20x");
  EXPECT_EQ(u->RequestURI(), "/a/b/c%20d?q=1&r=x y");

  auto at = ParseURL("http://a@b@c/");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->User->Username, "a@b");
  EXPECT_FALSE(at->User->PasswordSet);
  EXPECT_EQ(at->String(), "http://a%40b@c/");
  EXPECT_EQ(at->Redacted(), "http://a%40b@c/");

  auto v6 = ParseURL("http://[::1]:80/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "80");
  auto mail = ParseURL("mailto:joe@example.com");
  EXPECT_EQ(mail->RequestURI(), "joe@example.com");
}

TEST(ParseURL, ErrorsReadLikeGo) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"http://host:port/", R"(parse "http://host:port/": invalid port ":port" after host)"},
           {"http://ho st/", R"(parse "http://ho st/": invalid character " " in host name)"},
           {"%zz", R"(parse "%zz": invalid URL escape "%zz")"},
           {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
           {"http://x/%2", R"(parse "http://x/%2": invalid URL escape "%2")"},
           {"http://x/%", R"(parse "http://x/%": invalid URL escape "%")"},
           {"cache_object:foo/bar", R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
           {":foo", R"(parse ":foo": missing protocol scheme)"},
           {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
           {"http://%41/", R"(parse "http://%41/": invalid URL escape "%41")"},
           {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
           {"http://a b@h/", R"(parse "http://a b@h/": net/url: invalid userinfo)"},
           {"http://x/#%zz", R"(parse "http://x/#%zz": invalid URL escape "%zz")"},
       }) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.has_value()) << c.in;
    EXPECT_EQ(u.error().Message(), c.want);
  }
  auto r = ParseRequestURI("foo");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), R"(parse "foo": invalid URI for request)");
  auto ok = ParseRequestURI("/a/b?c#notfragment");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->RawQuery, "c#notfragment");
}

TEST(Escaping, GoEscapeSets) {
  const std::string_view all = "a b/c?d&e=f+g~h.i_j-k!*'();:@$,";
  EXPECT_EQ(PathEscape(all), "a%20b%2Fc%3Fd&e=f+g~h.i_j-k%21%2A%27%28%29%3B:@$%2C");
  EXPECT_EQ(QueryEscape(all), "a+b%2Fc%3Fd%26e%3Df%2Bg~h.i_j-k%21%2A%27%28%29%3B%3A%40%24%2C");
  EXPECT_EQ(EscapePath("/a b/c?d"), "/a%20b/c%3Fd");
  EXPECT_EQ(PathEscape("\xE6\x97\xA5"), "%E6%97%A5");
  EXPECT_EQ(QueryEscape("100%"), "100%25");

  struct Case { std::string_view in, path, query, err; };
  for (const Case& c : std::initializer_list<Case>{
           {"a+b%20c", "a+b c", "a b c", ""},
           {"%e2%82%ac", "\xE2\x82\xAC", "\xE2\x82\xAC", ""},
           {"%zz", "", "", R"(invalid URL escape "%zz")"},
           {"%4", "", "", R"(invalid URL escape "%4")"},
           {"ab%", "", "", R"(invalid URL escape "%")"},
       }) {
    auto p = PathUnescape(c.in);
    auto q = QueryUnescape(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(p.has_value() && q.has_value()) << c.in;
      EXPECT_EQ(*p, c.path);
      EXPECT_EQ(*q, c.query);
    } else {
      ASSERT_FALSE(p.has_value()) << c.in;
      ASSERT_FALSE(q.has_value()) << c.in;
      EXPECT_EQ(p.error().Message(), c.err);
      EXPECT_EQ(q.error().Message(), c.err);
    }
  }
  // Every byte survives a round trip through both escapers.
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  EXPECT_EQ(*PathUnescape(PathEscape(bytes)), bytes);
  EXPECT_EQ(*QueryUnescape(QueryEscape(bytes)), bytes);
}

TEST(ResolveReference, RFC3986Examples) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  struct Case { std::string_view ref, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"g:h", "g:h"},           {"g", "http://a/b/c/g"},          {"./g", "http://a/b/c/g"},
           {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},             {"//g", "http://g"},
           {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},   {"#s", "http://a/b/c/d;p?q#s"},
           {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"},
           {"g;x", "http://a/b/c/g;x"}, {"", "http://a/b/c/d;p?q"},      {".", "http://a/b/c/"},
           {"./", "http://a/b/c/"},   {"..", "http://a/b/"},             {"../", "http://a/b/"},
           {"../g", "http://a/b/g"},  {"../..", "http://a/"},            {"../../", "http://a/"},
           {"../../g", "http://a/g"}, {"../../../g", "http://a/g"},      {"/./g", "http://a/g"},
           {"/../g", "http://a/g"},   {"g.", "http://a/b/c/g."},         {".g", "http://a/b/c/.g"},
           {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"},     {"./../g", "http://a/b/g"},
           {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},  {"g/../h", "http://a/b/c/h"},
           {"a%2Fb/../c", "http://a/b/c/c"},
       }) {
    auto ref = ParseURL(c.ref);
    ASSERT_TRUE(ref.has_value()) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.ref;
  }
}

TEST(Values, ParseGetEncode) {
  struct Case { std::string_view in, encoded, err; };
  for (const Case& c : std::initializer_list<Case>{
           {"a=1&b=2&a=3", "a=1&a=3&b=2", ""},
           {"x=%zz&y=1", "y=1", R"(invalid URL escape "%zz")"},
           {"a=1;b=2&c=3", "c=3", "invalid semicolon separator in query"},
           {"&&=&k", "=&k=", ""},
           {"k=v=w", "k=v%3Dw", ""},
           {"%zz=1&y=%yy", "", R"(invalid URL escape "%zz")"},
           {"b=2&a=1&b=1", "a=1&b=2&b=1", ""},
       }) {
    ParsedQuery q = ParseQuery(c.in);
    EXPECT_EQ(q.values.Encode(), c.encoded) << c.in;
    EXPECT_EQ(q.err ? q.err.Message() : "", c.err) << c.in;
  }
  Values order = ParseQuery("b=2&a=1&b=1").values;
  ASSERT_EQ(order.entries.size(), 2u);  // keys keep their first appearance
  EXPECT_EQ(order.entries[0].first, "b");
  EXPECT_EQ(order.entries[0].second, (std::vector<std::string>{"2", "1"}));
  Values v = ParseQuery("a=1&b=x+y&a=3").values;
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.GetAll("a").size(), 2u);
  EXPECT_EQ(v.Get("b"), "x y");
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_FALSE(v.Has("missing"));
  v.Set("a", "only");
  v.Add("c d", "&=");
  v.Del("b");
  EXPECT_TRUE(v.Has("a"));
  EXPECT_FALSE(v.Has("b"));
  EXPECT_EQ(v.Encode(), "a=only&c+d=%26%3D");
  auto u = ParseURL("http://x/?q=go+lang&n=1");
  EXPECT_EQ(u->Query().Get("q"), "go lang");
}

}  // namespace
}  // namespace tarnwick::base
