/*
 * Tests the PyPI simple-page rewriter against fixed pages and exact expected output. HTML pages go
 * through two passes. filterSimpleHTMLLinks removes anchors for files whose version is in the drop
 * set. rewriteSimpleHTML then points download links on the file host at the proxy's download
 * route. resolveSimpleHTMLLinks makes relative links absolute against their page, and is run
 * before either pass. rewriteSimpleJSON does the dropping and URL rewriting for JSON pages.
 * rewriteRootIndex rewrites the root index as a stream. Every rewriter is built from the same file
 * host (kFiles) and proxy base (kProxy).
 */
#include "handlers/pypi/simple_rewrite.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "base/io.h"
#include "support/scripted_reader.h"

namespace tarnwick::pypi {
namespace {

// File host whose download links get rewritten; only links on exactly this host move, so a
// lookalike such as files.example.evil is left alone.
constexpr std::string_view kFiles = "https://files.example";
constexpr std::string_view kProxy = "http://proxy.test:8080";

// A fresh rewriter per call, so no state carries from one case to the next.
SimplePageRewriter rewriter() { return SimplePageRewriter(std::string(kFiles), std::string(kProxy)); }

// An HTML page is served as both passes make it.
std::string rewriteHTML(std::string_view page, const DropSet& drop) {
  // Both passes get the same drop set. The filter's output feeds the rewrite, so the expected
  // strings below are what a page looks like after both.
  SimplePageRewriter rw = rewriter();
  return rw.rewriteSimpleHTML(SimplePageRewriter::filterSimpleHTMLLinks(std::string(page), drop), drop);
}

TEST(SimplePageRewrite, DropsWithheldFilesAndPointsLinksAtTheProxy) {
  const std::string page =
      "<!DOCTYPE html>\n<html><body><h1>Links for pkg</h1>\n"
      "<a href=\"https://files.example/packages/aa/bb/pkg-1.0.tar.gz#sha256=10\">pkg-1.0.tar.gz</a><br/>\n"
      "<a href=\"https://files.example/packages/aa/bb/pkg-1.0-py3-none-any.whl#sha256=11\" "
      "data-dist-info-metadata=\"sha256=12\">pkg-1.0-py3-none-any.whl</a><br/>\n"
      "<a href=\"https://files.example/packages/aa/bb/pkg-1.0-py3-none-any.whl.metadata\">"
      "pkg-1.0-py3-none-any.whl.metadata</a><br/>\n"
      "<a href=\"https://files.example/packages/cc/dd/pkg-1.1.tar.gz#sha256=20\" "
      "data-requires-python=\"&gt;=3.8\">pkg-1.1.tar.gz</a><br/>\n"
      "</body></html>\n";
  // Each removed anchor takes only the element itself; its trailing "<br/>\n" stays, giving three
  // bare line breaks. The escaped "&gt;" inside data-requires-python passes through as written.
  EXPECT_EQ(rewriteHTML(page, {"1.0"}),
            "<!DOCTYPE html>\n<html><body><h1>Links for pkg</h1>\n"
            "<br/>\n<br/>\n<br/>\n"
            "<a href=\"http://proxy.test:8080/pypi/packages/packages/cc/dd/pkg-1.1.tar.gz#sha256=20\" "
            "data-requires-python=\"&gt;=3.8\">pkg-1.1.tar.gz</a><br/>\n"
            "</body></html>\n");
  // Without a drop set only the links move.
  std::string all = rewriteHTML(page, {});
  // With an empty drop set no anchor is removed, but every file-host URL is still replaced.
  EXPECT_NE(all.find(">pkg-1.0.tar.gz</a>"), std::string::npos);
  EXPECT_EQ(all.find("https://files.example"), std::string::npos);
}

// The "|" after each anchor marks where the removed stretch must stop. A want of "|" means the
// anchor and everything up to its close went, and nothing after it.
TEST(SimplePageRewrite, EachPassRemovesWhatItRecognises) {
  struct Case {
    std::string_view name, page, want;
  };
  // Together the cases show how a version is read from a file name. It is found either in the link
  // text or in the href's last path segment. This works after entity decoding and with query,
  // fragment and trailing slash ignored, but not when the href fails to parse as a URL.
  for (const Case& c : std::initializer_list<Case>{
           {"text names a dropped file, href an allowed one",
            "<a href=\"/f/pkg-1.1.tar.gz\">pkg-1.0.tar.gz</a>|", "|"},
           {"href names a dropped file, text does not",
            "<a href=\"/f/pkg-1.0.tar.gz\">download</a>|", "|"},
           {"upper-case HREF is read by the tokenizer pass",
            "<A HREF=\"/f/pkg-1.0.tar.gz\">download</A>|", "|"},
           {"upper-case tag is not matched by the anchor pass",
            "<A HREF=\"/f/pkg-1.1.tar.gz\">pkg-1.0.tar.gz</A>|", "<A HREF=\"/f/pkg-1.1.tar.gz\">pkg-1.0.tar.gz</A>|"},
           {"an escaped file name in the href is still read",
            "<a href=\"/f/pkg&#45;1.0.tar.gz&#x23;sha256=00\">x</a>|", "|"},
           {"query, fragment and a trailing slash play no part",
            "<a href=\"https://h/f/pkg-1.0.zip/?x=1#sha256=00\">x</a>|", "|"},
           {"single-quoted and unquoted hrefs are read",
            "<a href='/f/pkg-1.0.zip'>x</a><a href=/f/pkg-1.0.tgz>y</a>|", "|"},
           {"an href that is not a URL is ignored",
            "<a href=\"/f/pkg-1.0.tar.gz%zz\">x</a>|", "<a href=\"/f/pkg-1.0.tar.gz%zz\">x</a>|"},
           {"a file with no version is never dropped",
            "<a href=\"/f/pkg.tar.gz\">pkg.tar.gz</a>|", "<a href=\"/f/pkg.tar.gz\">pkg.tar.gz</a>|"},
           {"a self-closing anchor starts a dropped stretch",
            "<a href=\"/f/pkg-1.0.zip\"/>text</a>|", "|"},
           {"an unclosed dropped anchor ends at the next allowed anchor",
            "<a href=\"/f/pkg-1.0.zip\">pkg-1.0.zip<br><a href=\"/f/pkg-1.1.zip\">pkg-1.1.zip</a>|",
            "<a href=\"/f/pkg-1.1.zip\">pkg-1.1.zip</a>|"},
           {"nested dropped anchors go together",
            "<a href=\"/f/pkg-1.0.zip\"><a href=\"/f/pkg-1.0.tgz\">x</a>|", "|"},
       }) {
    // "1.0" names the version to drop. pkg-1.0.tar.gz, pkg-1.0.zip and pkg-1.0.tgz all match it,
    // while pkg.tar.gz has no version and survives.
    EXPECT_EQ(rewriteHTML(c.page, {"1.0"}), c.want) << c.name;
  }
}

// Script bodies, quoted attribute values, comments and CDATA-like text must not start or end a
// dropped stretch. Pages cut short, or holding bytes that are not UTF-8, must come out with the
// same bytes outside dropped anchors.
TEST(SimplePageRewrite, HostileMarkupDoesNotBreakThePage) {
  struct Case {
    std::string_view name, page, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           // Script bodies are text to the tokenizer: an anchor written by a
           // script starts no dropped stretch, and a "</a>" in a string ends none.
           {"script writing a dropped anchor",
            "<script>document.write('<a href=\"/f/pkg-1.0.zip\">')</script><a href=\"/f/pkg-1.1.zip\">ok</a>",
            "<script>document.write('<a href=\"/f/pkg-1.0.zip\">')</script><a href=\"/f/pkg-1.1.zip\">ok</a>"},
           {"script inside a dropped anchor",
            "<a href=\"/f/pkg-1.0.zip\">x<script>s='</a><b>'</script></a><i>kept</i>", "<i>kept</i>"},
           {"quoted > and quotes inside attributes",
            "<a title='a>b\"' href=\"/f/pkg-1.0.zip\" data-x=\"'>'\">x</a><p title='<a href=\"/f/pkg-1.0.zip\">'>y</p>",
            "<p title='<a href=\"/f/pkg-1.0.zip\">'>y</p>"},
           {"comments and CDATA-like text are copied",
            "<!-- <a href=\"/f/pkg-1.0.zip\"> --><![CDATA[ <a href=\"/f/pkg-1.0.zip\"> ]]>",
            "<!-- <a href=\"/f/pkg-1.0.zip\"> --><![CDATA[ <a href=\"/f/pkg-1.0.zip\"> ]]>"},
           {"markup cut short at the end is kept", "<p>x</p><a href=\"/f/pkg-1.1.zip", "<p>x</p><a href=\"/f/pkg-1.1.zip"},
           {"bytes that are not UTF-8", "\xff<a href=\"/f/pkg-1.0.zip\">\xfe</a>\xfd", "\xff\xfd"},
       }) {
    EXPECT_EQ(rewriteHTML(c.page, {"1.0"}), c.want) << c.name;
  }
}

// The download-href pass matches only a lower-case href with a double-quoted value that starts
// with the file host and a slash. The value must also close before the page ends. Per the cases,
// values ending in a slash and files at the host root are not moved, while a later match in the
// same string still is.
TEST(SimplePageRewrite, HrefPassMovesOnlyDoubleQuotedDownloadLinks) {
  struct Case {
    std::string_view page, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"<a href=\"https://files.example/packages/a/b/p-1.zip#sha256=1\">",
            "<a href=\"http://proxy.test:8080/pypi/packages/packages/a/b/p-1.zip#sha256=1\">"},
           {"href=\"https://files.example/packages/x\" href=\"https://files.example/packages/y\"",
            "href=\"http://proxy.test:8080/pypi/packages/packages/x\" "
            "href=\"http://proxy.test:8080/pypi/packages/packages/y\""},
           // Left alone: single quotes, upper case, other hosts, relative links,
           // a lookalike host, an empty path, a value the page cuts short.
           {"href='https://files.example/packages/x'", "href='https://files.example/packages/x'"},
           {"HREF=\"https://files.example/packages/x\"", "HREF=\"https://files.example/packages/x\""},
           {"href=\"https://other.example/packages/x\"", "href=\"https://other.example/packages/x\""},
           {"href=\"../../packages/x\"", "href=\"../../packages/x\""},
           {"href=\"https://files.example.evil/packages/x\"", "href=\"https://files.example.evil/packages/x\""},
           {"href=\"https://files.example/packages/\"", "href=\"https://files.example/packages/\""},
           {"href=\"https://files.example/packages/\" href=\"https://files.example/packages/z\"",
            "href=\"https://files.example/packages/\" href=\"http://proxy.test:8080/pypi/packages/packages/z\""},
           {"href=\"https://files.example/packages/x", "href=\"https://files.example/packages/x"},
           // A file an index keeps beside its pages on the file host goes
           // through the download route too; the pages themselves do not.
           {"href=\"https://files.example/simple/p/p-1.zip#sha256=1\"",
            "href=\"http://proxy.test:8080/pypi/packages/simple/p/p-1.zip#sha256=1\""},
           {"href=\"https://files.example/simple/p/\"", "href=\"https://files.example/simple/p/\""},
           {"href=\"https://files.example/p-1.zip\"", "href=\"https://files.example/p-1.zip\""},
       }) {
    // rewriteDownloadHrefs is called on its own here, with no drop set and no filtering.
    EXPECT_EQ(rewriter().rewriteDownloadHrefs(std::string(c.page)), c.want) << c.page;
  }
}

// 4096 bytes keep the string on the heap, so comparing data pointers shows whether the buffer
// itself came through or a copy was made.
TEST(SimplePageRewrite, UnchangedPagesAreNotCopied) {
  std::string page(4096, 'x');
  page += "<a href=\"/local/pkg-1.0.zip\">pkg-1.0.zip</a>";
  const std::string before = page;
  // The pointer is taken before the move; after std::move the local page must not be read.
  const char* buffer = page.data();
  std::string out = rewriter().rewriteSimpleHTML(SimplePageRewriter::filterSimpleHTMLLinks(std::move(page), {}), {});
  EXPECT_EQ(out, before);
  // Same pointer: neither pass copied a page it left unchanged. The relative href is not on the
  // file host, so nothing moves.
  EXPECT_EQ(out.data(), buffer);
  // Nothing dropped and no download link: the page survives a drop set unchanged too.
  EXPECT_EQ(rewriteHTML(before, {"2.0"}), before);
}

// The JSON form drops files by filename version just as the HTML passes do, and rewrites "url"
// values on the file host.
TEST(SimplePageRewrite, JSONDropsFilesAndRewritesURLs) {
  const std::string page = R"({
    "meta": {"api-version": "1.1", "_last-serial": 42},
    "name": "pkg",
    "versions": ["1.0", "1.1"],
    "files": [
      {"filename": "pkg-1.0.tar.gz", "url": "https://files.example/packages/aa/pkg-1.0.tar.gz", "hashes": {"sha256": "10"}},
      {"filename": "pkg-1.0-py3-none-any.whl.metadata", "url": "https://files.example/packages/aa/m"},
      {"filename": "pkg-1.1.tar.gz", "url": "https://files.example/packages/bb/pkg-1.1.tar.gz",
       "requires-python": ">=3.8", "size": 1024, "yanked": false},
      {"filename": "pkg-1.1.zip", "url": "https://mirror.example/packages/pkg-1.1.zip"},
      {"url": "https://files.example/packages/cc/unnamed"},
      {"filename": "pkg-1.1-py3-none-any.whl", "url": 7},
      {"filename": "pkg-1.1.tgz", "url": "https://files.example/simple/pkg-1.1.tgz"},
      "not an object"
    ]
  })";
  // Only "1.0" is dropped; the top-level "versions" list still names it in the output.
  auto out = rewriter().rewriteSimpleJSON(page, {"1.0"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out,
            R"({"files":[)"
            R"({"filename":"pkg-1.1.tar.gz","requires-python":"\u003e=3.8","size":1024,)"
            R"("url":"http://proxy.test:8080/pypi/packages/packages/bb/pkg-1.1.tar.gz","yanked":false},)"
            R"({"filename":"pkg-1.1.zip","url":"https://mirror.example/packages/pkg-1.1.zip"},)"
            R"({"url":"http://proxy.test:8080/pypi/packages/packages/cc/unnamed"},)"
            R"({"filename":"pkg-1.1-py3-none-any.whl","url":7},)"
            R"({"filename":"pkg-1.1.tgz","url":"https://files.example/simple/pkg-1.1.tgz"},)"
            R"("not an object"],)"
            R"("meta":{"_last-serial":42,"api-version":"1.1"},"name":"pkg","versions":["1.0","1.1"]})");
}

// Relative links are resolved against the page they came from (or its
// base element) before anything else reads them: served from the proxy they
// would otherwise resolve against the proxy's own page.
TEST(SimplePageRewrite, RelativeLinksResolveAgainstTheirPage) {
  // Base page ends in a slash, so "pkg-1.0.tar.gz" resolves inside /simple/pkg/ and "../../"
  // climbs out of both pkg/ and simple/ to the host root.
  constexpr std::string_view kPage = "https://files.example/simple/pkg/";
  struct Case {
    const char* name;
    std::string_view page, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"beside the page", "<a href=\"pkg-1.0.tar.gz#sha256=10\">pkg-1.0.tar.gz</a>",
            "<a href=\"https://files.example/simple/pkg/pkg-1.0.tar.gz#sha256=10\">pkg-1.0.tar.gz</a>"},
           {"mirror tree", "<a href=\"../../packages/aa/bb/pkg-1.0.tar.gz#sha256=10\">x</a>",
            "<a href=\"https://files.example/packages/aa/bb/pkg-1.0.tar.gz#sha256=10\">x</a>"},
           {"root-relative", "<a href=\"/packages/aa/pkg-1.0.zip\">x</a>",
            "<a href=\"https://files.example/packages/aa/pkg-1.0.zip\">x</a>"},
           {"single quotes and an ampersand", "<a data-x='1' href='p.zip?a=1&amp;b=2'>x</a>",
            "<a data-x='1' href=\"https://files.example/simple/pkg/p.zip?a=1&amp;b=2\">x</a>"},
           {"unquoted", "<A HREF=p.zip>x</A>", "<A HREF=\"https://files.example/simple/pkg/p.zip\">x</A>"},
           {"a base element", "<base href=\"https://cdn.example/dl/\"><a href=\"p.zip\">x</a>",
            "<base href=\"https://cdn.example/dl/\"><a href=\"https://cdn.example/dl/p.zip\">x</a>"},
           {"a relative base", "<base href=\"../../files/\"><a href=\"p.zip\">x</a>",
            "<base href=\"../../files/\"><a href=\"https://files.example/files/p.zip\">x</a>"},
           {"absolute links stay", "<a href=\"https://other.example/p.zip\">x</a>",
            "<a href=\"https://other.example/p.zip\">x</a>"},
           {"other elements stay", "<link href=\"style.css\"><img src=\"p.png\">",
            "<link href=\"style.css\"><img src=\"p.png\">"},
       }) {
    // Resolution writes the result double-quoted and keeps the attribute name's case and any
    // entities such as &amp;. It touches only anchor hrefs, never link or img.
    EXPECT_EQ(SimplePageRewriter::resolveSimpleHTMLLinks(std::string(c.page), kPage), c.want) << c.name;
  }
  // Resolved, the links reach the download route like absolute ones, and
  // the drop set still applies to them.
  std::string page = SimplePageRewriter::resolveSimpleHTMLLinks(
      "<a href=\"../../packages/aa/bb/pkg-1.0.tar.gz#sha256=10\">pkg-1.0.tar.gz</a>\n"
      "<a href=\"pkg-1.1.tar.gz#sha256=11\">pkg-1.1.tar.gz</a>\n",
      kPage);
  EXPECT_EQ(rewriteHTML(page, {"1.0"}),
            "\n<a href=\"http://proxy.test:8080/pypi/packages/simple/pkg/pkg-1.1.tar.gz#sha256=11\">pkg-1.1.tar.gz</a>\n");
  EXPECT_EQ(rewriteHTML(page, {}).find("https://files.example"), std::string::npos);

  // The third argument is the page URL that relative "url" values are resolved against before the
  // file-host check.
  auto json = rewriter().rewriteSimpleJSON(
      R"({"files":[{"filename":"pkg-1.1.tar.gz","url":"../../packages/aa/pkg-1.1.tar.gz"},)"
      R"({"filename":"pkg-1.2.tar.gz","url":"pkg-1.2.tar.gz"}]})",
      {}, kPage);
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(*json, R"({"files":[)"
                   R"({"filename":"pkg-1.1.tar.gz","url":"http://proxy.test:8080/pypi/packages/packages/aa/pkg-1.1.tar.gz"},)"
                   R"({"filename":"pkg-1.2.tar.gz","url":"http://proxy.test:8080/pypi/packages/simple/pkg/pkg-1.2.tar.gz"}]})");
}

// The root index's links to project pages, root-relative as the public
// index writes them or absolute on the index, name the proxy's pages; they
// are rewritten as the page streams by, whatever the reads cut.
TEST(SimplePageRewrite, RootIndexLinksNameTheProxysPages) {
  const std::string page =
      "<html><body>\n<a href=\"/simple/a/\">a</a>\n<a href=\"https://index.example/simple/b/\">b</a>\n"
      "<a href=\"c/\">c</a>\n<a href=\"/elsewhere/\">d</a>\n</body></html>\n";
  const std::string want =
      "<html><body>\n<a href=\"http://proxy.test:8080/pypi/simple/a/\">a</a>\n"
      "<a href=\"http://proxy.test:8080/pypi/simple/b/\">b</a>\n"
      "<a href=\"c/\">c</a>\n<a href=\"/elsewhere/\">d</a>\n</body></html>\n";
  // Chunk sizes of 1, 3, 7 and the whole page split hrefs at every kind of point. The output must
  // be identical whatever the boundaries.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, page.size()}) {
    auto body = std::make_unique<testing::ScriptedReader>(testing::ScriptedReader::Chunks(page, piece));
    // rewriteRootIndex takes ownership of the body reader and returns a reader; ReadAll drains it
    // to one string or an error.
    auto out = base::ReadAll(*rewriter().rewriteRootIndex(std::move(body), "https://index.example"));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, want) << piece;
  }
  // An index under a path prefix writes its root-relative links with it.
  auto prefixed = base::ReadAll(*rewriter().rewriteRootIndex(
      base::NewStringReader("<a href=\"/pypi/simple/a/\">a</a>"), "https://index.example/pypi"));
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(*prefixed, "<a href=\"http://proxy.test:8080/pypi/simple/a/\">a</a>");
}

TEST(SimplePageRewrite, JSONFailsWithoutAFilesArray) {
  // Each of these parses as JSON but has no "files" array, whether the key is missing or holds an
  // object or null, or the top level is not an object.
  for (std::string_view page : {R"({"name": "pkg"})", R"({"files": {}})", R"({"files": null})", "[]", "null"}) {
    auto out = rewriter().rewriteSimpleJSON(page, {});
    ASSERT_FALSE(out.has_value()) << page;
    EXPECT_TRUE(base::Is(out.error(), ErrNoFilesArray)) << page;
    // The error message is fixed text and is checked exactly.
    EXPECT_EQ(out.error().Message(), "pypi simple json response has no files array");
  }
  // Input that does not parse as JSON at all fails with an error other than ErrNoFilesArray.
  for (std::string_view page : {"", "<html>", R"({"files": [})"}) {
    auto out = rewriter().rewriteSimpleJSON(page, {"1.0"});
    ASSERT_FALSE(out.has_value()) << page;
    EXPECT_FALSE(base::Is(out.error(), ErrNoFilesArray)) << page;
  }
}

}  // namespace
}  // namespace tarnwick::pypi
