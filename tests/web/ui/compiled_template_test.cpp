// The compiled form of a block against the library's render of the same
// text over the same entries: line handling, lookups through enclosing
// sections, every kind of value in every kind of tag.
#include "web/ui/compiled_template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/ui/templates.h"

namespace tarnwick::web {
namespace {

// One record written through either face, so both renders read the same.
template <class R>
R fixture() {
  R inner;
  inner.Text("Inner", "in").Text("Name", "inner");
  std::vector<R> rows(2);
  rows[0].Text("Name", "a<b").Flag("On", true);
  rows[1].Text("Name", "c").Flag("On", false).Text("Extra", "e");
  R root;
  root.Text("Name", "root").Text("Empty", "").Flag("Yes", true).Flag("No", false);
  root.List("Rows", std::move(rows)).List("None", {}).Set("Obj", std::move(inner));
  root.Markup("Raw", "<i>x</i>").Attr("Attr", "a=\"b\"").Text("Name", "root again");
  return root;
}

TEST(CompiledTemplate, WritesTheLibrarysBytes) {
  for (std::string_view text : {
           "plain {{Name}} {{{Raw}}} {{&Raw}} {{ Name }} {{Attr}}",
           "[{{Missing}}][{{#Missing}}x{{/Missing}}][{{^Missing}}y{{/Missing}}]",
           "a\n  {{#Yes}}\n  b\n  {{/Yes}}\nc\n",
           "a\n  {{#No}}\n  b\n  {{/No}}\nc",
           "  {{^No}}\nx\n  {{/No}}\n  {{^Yes}}\ny\n  {{/Yes}}\n",
           "<ul>\n  {{#Rows}}\n  <li>{{Name}} {{#On}}on{{/On}}{{^On}}off{{/On}} {{Inner}}{{Yes}}{{Extra}}</li>\n  {{/Rows}}\n</ul>\n",
           "{{#Obj}}{{Inner}} {{Name}} {{#Rows}}{{Inner}}{{/Rows}}{{/Obj}}",
           "{{#None}}x{{/None}}{{^None}}empty{{/None}}",
           "{{#Name}}[{{Name}}]{{/Name}}{{#Empty}}e{{/Empty}}{{^Empty}}ne{{/Empty}}",
           "[{{Rows}}{{Yes}}{{Obj}}{{No}}{{None}}]",
           "a\r\n  {{#Yes}}\r\nb\r  {{/Yes}}  \r\nc",
           "a {{! note }} b\n{{! own line }}\nc",
           "x\n  {{#Yes}}{{/Yes}}  ",
           "\t{{#Rows}}\t\n{{/Rows}}\t \n",
           "  {{#Yes}}x{{/Yes}}\n  {{#Rows}}{{/Rows}} y\n",
           "{{#Rows}}{{#Obj}}{{Name}}{{/Obj}}\n{{/Rows}}",
           "{ {{Name}}} {{{Name}}}}",
           "",
       }) {
    const std::string bytes = "{{!define t}}" + std::string(text) + "{{!end}}";
    std::vector<EmbeddedFile> files = {{"components/t.html", bytes}};
    Templates t(files);
    std::string lib, fast = "kept ";
    ASSERT_TRUE(t.RenderBlock(lib, "t", fixture<View>())) << text;
    auto st = t.RenderBlock(fast, "t", fixture<Record>());
    ASSERT_TRUE(st) << text << ": " << st.error().Message();
    EXPECT_EQ(fast, "kept " + lib) << text;
  }
}

TEST(CompiledTemplate, RefusesWhatItDoesNotRender) {
  struct Case {
    std::string_view text, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"{{=<% %>=}}", "not compiled: {{=<% %>=}}"},
           {"{{a.b}}", "not compiled: {{a.b}}"},
           {"{{#x}}{{.}}{{/x}}", "not compiled: {{.}}"},
           {"{{> part}}", "not compiled: {{> part}}"},
           {"{{#a}}", "Unclosed section \"a\""},
           {"{{#a}}{{/b}}", "Unclosed section \"a\""},
           {"x{{/a}}", "Unopened section \"a\" at 1"},
           {"x {{y", "Unclosed tag at 2"},
       }) {
    auto t = CompiledTemplate::Compile(std::string(c.text));
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().Message(), c.want) << c.text;
  }

  // A block the library renders but the compiled form refuses still
  // renders over a View, and says why over a Record.
  std::vector<EmbeddedFile> files = {{"components/d.html", "{{!define d}}{{=<% %>=}}<%Name%>{{!end}}"}};
  Templates t(files);
  std::string out;
  ASSERT_TRUE(t.RenderBlock(out, "d", fixture<View>()));
  EXPECT_EQ(out, "root again");
  auto st = t.RenderBlock(out, "d", fixture<Record>());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "template d: not compiled: {{=<% %>=}}");
}

}  // namespace
}  // namespace tarnwick::web
