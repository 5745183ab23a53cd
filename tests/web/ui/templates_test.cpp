// Loading and rendering the page set: small trees of one's own for the
// loader's rules, the embedded layout for the frame every page shares.
#include "web/ui/templates.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <vector>

#include "support/response_recorder.h"
#include "web/ui/layout.h"
#include "web/ui/static_files.h"

namespace tarnwick::web {
namespace {

using Files = std::vector<EmbeddedFile>;

// A minimal layout: base fills its title, head and content slots from blocks that pages define,
// and badge is a component that pages can include.
const Files kLayout = {
    {"layout/base.html", "{{!define base}}<title>{{> title}}</title>{{> head}}<main>{{> content}}</main>{{!end}}\n"},
    {"components/badge.html", "{{!define badge}}<b>{{Name}}</b>{{!end}}"},
};

// Takes the list by value, so each caller gets its own copy with more appended and kLayout stays
// unchanged.
Files with(Files files, std::initializer_list<EmbeddedFile> more) {
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

TEST(Templates, PagesFillTheBaseBlocks) {
  Files files = with(kLayout, {
                                  {"pages/one.html",
                                   "{{!define title}}One {{Name}}{{!end}}\n{{!define content}}{{> badge}}{{!end}}\n"},
                                  {"pages/bare.html", "{{!define content}}-{{!end}}"},
                              });
  // Loading happens when the set is built; the renders below only report its result.
  Templates t(files);
  View v;
  v.Text("Name", "<x>");
  std::string out;
  ASSERT_TRUE(t.RenderTo(out, "one", v));
  // Name is HTML-escaped everywhere it appears, both in the page's title block and inside the
  // included badge.
  EXPECT_EQ(out, "<title>One &lt;x&gt;</title><main><b>&lt;x&gt;</b></main>");
  out.clear();
  ASSERT_TRUE(t.RenderTo(out, "bare", v));
  // A page that defines only content still renders: title falls back to the site name, and head
  // expands to nothing.
  EXPECT_EQ(out, "<title>tarnwick proxy</title><main>-</main>") << "the title defaults, head is optional";
  out.clear();
  // RenderBlock renders one named block by itself, without the base frame.
  ASSERT_TRUE(t.RenderBlock(out, "badge", v));
  EXPECT_EQ(out, "<b>&lt;x&gt;</b>");
}

TEST(Templates, ALoadFailureIsKeptForEveryRender) {
  struct Case {
    std::string_view name;
    Files files;
    std::string_view want;  // part of the error
  };
  // Each case breaks one loader rule, and want is a fragment of the message it must report, such
  // as the offending file's path for an unclosed section.
  for (const Case& c : std::initializer_list<Case>{
           {"unknown block", with(kLayout, {{"pages/p.html", "{{!define content}}{{> nope}}{{!end}}"}}),
            "no block named nope"},
           {"unclosed section", with(kLayout, {{"pages/p.html", "{{!define content}}{{#x}}{{!end}}"}}),
            "pages/p.html"},
           {"block without end", with(kLayout, {{"pages/p.html", "{{!define content}}x"}}), "has no {{!end}}"},
           {"stray text", with(kLayout, {{"pages/p.html", "hello {{!define content}}x{{!end}}"}}),
            "text outside a block"},
           {"self inclusion", with(kLayout, {{"pages/p.html", "{{!define content}}{{> content}}{{!end}}"}}),
            "nest too deeply"},
       }) {
    Templates t(c.files);
    std::string out;
    auto first = t.RenderTo(out, "p", View());
    ASSERT_FALSE(first) << c.name;
    EXPECT_NE(first.error().Message().find(c.want), std::string::npos) << c.name << ": " << first.error().Message();
    testsupport::Recorder w;
    // A second render returns the same stored error and writes nothing to the response, not even a
    // Content-Type.
    auto again = t.Render(w, "p", View());
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().Message(), first.error().Message()) << c.name;
    EXPECT_FALSE(w.wrote) << c.name;
    EXPECT_EQ(w.hdr.Get("Content-Type"), "") << c.name << ": nothing is written after a failed load";
  }
}

// For an unknown page, Render sets Content-Type but writes nothing and returns ErrAbortHandler;
// the same set still renders its known pages afterwards.
TEST(Templates, UnknownPageAbortsWithOnlyTheContentType) {
  Files files = with(kLayout, {{"pages/p.html", "{{!define content}}x{{!end}}"}});
  Templates t(files);
  testsupport::Recorder w;
  auto st = t.Render(w, "missing", View());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrAbortHandler));
  EXPECT_FALSE(w.wrote);
  EXPECT_EQ(w.hdr.Get("Content-Type"), "text/html; charset=utf-8");

  testsupport::Recorder ok;
  ASSERT_TRUE(t.Render(ok, "p", View()));
  EXPECT_EQ(ok.body, "<title>tarnwick proxy</title><main>x</main>");
}

// The embedded frame, through a page of the test's own beside the real
// layout and components.
class Frame : public ::testing::Test {
 protected:
  // Loads the real embedded templates plus a probe page that defines title and content, then
  // renders it with the view that pageView builds from the given layout.
  std::string render(const Layout& layout) {
    Files files(embedded::WebTemplates().begin(), embedded::WebTemplates().end());
    files.push_back({"pages/probe.html", "{{!define title}}Probe{{!end}}{{!define content}}<p>probe</p>{{!end}}"});
    Templates t(files);
    std::string out;
    auto st = t.RenderTo(out, "probe", pageView(layout));
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
};

// Without UIBaseURL there is no canonical link and no og:url; once one is set, both are the base
// URL followed by CanonicalPath.
TEST_F(Frame, CanonicalLinkOnlyWithABaseURL) {
  Layout l;
  l.CanonicalPath = "/ui/package/npm/left-pad";
  std::string page = render(l);
  EXPECT_EQ(page.find("rel=\"canonical\""), std::string::npos);
  EXPECT_EQ(page.find("og:url"), std::string::npos);
  EXPECT_NE(page.find("<title>Probe</title>"), std::string::npos);

  l.UIBaseURL = "https://proxy.example";
  page = render(l);
  EXPECT_NE(page.find("<link rel=\"canonical\" href=\"https://proxy.example/ui/package/npm/left-pad\">"),
            std::string::npos);
  EXPECT_NE(page.find("<meta property=\"og:url\" content=\"https://proxy.example/ui/package/npm/left-pad\">"),
            std::string::npos);
  EXPECT_NE(page.find("<meta property=\"og:title\" content=\"Probe\">"), std::string::npos);
  EXPECT_NE(page.find("<meta property=\"og:site_name\" content=\"tarnwick proxy\">"), std::string::npos);
}

TEST_F(Frame, HostileBaseURLStaysInert) {
  struct Case {
    std::string_view base, href;
  };
  // A javascript: base is replaced by "#unsafe-url"; in a base that closes the attribute, the
  // quote becomes &#34; and the angle brackets are escaped, so no script tag survives.
  for (const Case& c : std::initializer_list<Case>{
           {"javascript:alert(1)//", "#unsafe-url"},
           {"https://x.example/\"><script>alert(1)</script>",
            "https://x.example/&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;/ui/"},
       }) {
    Layout l;
    l.UIBaseURL = c.base;
    l.CanonicalPath = "/ui/";
    std::string page = render(l);
    EXPECT_NE(page.find(fmt::format("<link rel=\"canonical\" href=\"{}\">", c.href)), std::string::npos) << c.base;
    EXPECT_NE(page.find(fmt::format("<meta property=\"og:url\" content=\"{}\">", c.href)), std::string::npos)
        << c.base;
    EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos) << c.base;
  }
}

// layoutFor takes the canonical path from RequestURI, keeping its percent-encoding but dropping
// the query and fragment, rather than from the Path left after the /ui mount.
TEST(Layout, CanonicalPathIsThePathAsSent) {
  config::Config cfg;
  cfg.UIBaseURL = "https://proxy.example";
  cfg.CacheDelete = true;
  server::uiServices deps;
  deps.cfg = &cfg;
  deps.buildInfo = {"1.0.0", ""};
  net::Request r;
  r.RequestURI = "/ui/package/npm/%40scope%2Fx/1.0.0?tab=files#top";
  r.Path = "/package/npm/@scope/x/1.0.0";  // what the /ui mount leaves of it
  Layout l = layoutFor(deps, r);
  EXPECT_EQ(l.CanonicalPath, "/ui/package/npm/%40scope%2Fx/1.0.0");
  EXPECT_EQ(l.UIBaseURL, "https://proxy.example");
  EXPECT_TRUE(l.CacheDelete);
  EXPECT_EQ(l.BuildInfo.Version, "1.0.0");
}

// The line appears only when a version is set, adds the commit in parentheses when there is one,
// and escapes the version text.
TEST_F(Frame, FooterVersionLine) {
  Layout l;
  EXPECT_EQ(render(l).find(">proxy "), std::string::npos) << "no version line without a version";
  l.BuildInfo = {"1.2.3", "abc1234"};
  EXPECT_NE(render(l).find(">proxy 1.2.3 (abc1234)</p>"), std::string::npos);
  l.BuildInfo = {"1.2.3", ""};
  EXPECT_NE(render(l).find(">proxy 1.2.3</p>"), std::string::npos);
  l.BuildInfo = {"<b>", ""};
  EXPECT_NE(render(l).find(">proxy &lt;b&gt;</p>"), std::string::npos);
}

TEST_F(Frame, HeaderAndFooterHoldTheFixedLinks) {
  std::string page = render(Layout{});
  // Asset URLs carry staticVersion() as their v query parameter.
  for (const std::string& want : std::initializer_list<std::string>{
           "<link rel=\"stylesheet\" href=\"/ui/static/vendor/tailwind.css?v=" + std::string(staticVersion()) + "\">",
           "<script src=\"/ui/static/vendor/icons.js?v=" + std::string(staticVersion()) + "\" defer></script>",
           "action=\"/ui/search\"", "name=\"q\" placeholder=\"Search packages...\"",
           "href=\"/ui/analytics\"", "href=\"/ui/install\"", "href=\"/health\"", "href=\"/stats\"",
           "href=\"/openapi.json\"", ">Configuration Guide<", ">Health Check<", ">API Stats<", ">OpenAPI Spec<",
           "id=\"theme-toggle\"", "id=\"menu-toggle\"",
           "<span class=\"inline-flex items-center px-2 py-0.5 rounded text-xs font-medium bg-sky-100 text-sky-700 "
           "dark:bg-sky-900/50 dark:text-sky-300\">container</span>",
       }) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace tarnwick::web
