#include "enrichment/spdx/expression.h"

#include <gtest/gtest.h>

#include <string>

#include "enrichment/spdx/category.h"

namespace tarnwick::spdx {
namespace {

// The canonical text of Parse's tree, or the error text.
std::string parsed(std::string_view in) {
  // Goes through the lax path rather than strict Parse, so free-form words such as "apache 2.0"
  // succeed here. Success and failure both become one string, so a single EXPECT_EQ can compare
  // either outcome.
  auto r = NormalizeExpressionLax(in);
  return r ? *r : "error: " + r.error().Message();
}

// Operators are upper-cased. AND binds tighter than OR, so "MIT OR Apache-2.0 AND BSD-3-Clause"
// gains parentheses around the AND pair, and redundant ones are dropped. A WITH term is
// parenthesised under OR but not under AND. "+" folds into -or-later for the GPL family and stays
// a bare "+" elsewhere, as in MIT+ or GPL-2.0-only+. An outer WITH replaces an inner one.
TEST(Parse, CanonicalText) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"mit", "MIT"},
           {"apache-2.0 or mit", "Apache-2.0 OR MIT"},
           {"GPL-2.0", "GPL-2.0-only"},
           {"GPL-3.0", "GPL-3.0-or-later"},
           {"LGPL-2.1+", "LGPL-2.1-or-later"},
           {"LGPL-2.1 +", "LGPL-2.1-or-later"},
           {"GPL-2.0-only+", "GPL-2.0-only+"},
           {"MIT +", "MIT+"},
           {"MIT OR Apache-2.0 AND BSD-3-Clause", "MIT OR (Apache-2.0 AND BSD-3-Clause)"},
           {"(MIT OR Apache-2.0) AND BSD-3-Clause", "(MIT OR Apache-2.0) AND BSD-3-Clause"},
           {"MIT AND (Apache-2.0 AND BSD-3-Clause)", "MIT AND Apache-2.0 AND BSD-3-Clause"},
           {"((MIT))", "MIT"},
           {"GPL-2.0 WITH Classpath-exception-2.0 OR MIT", "(GPL-2.0-only WITH Classpath-exception-2.0) OR MIT"},
           {"GPL-2.0 WITH Classpath-exception-2.0 AND MIT", "GPL-2.0-only WITH Classpath-exception-2.0 AND MIT"},
           {"(MIT) WITH Classpath-exception-2.0", "MIT WITH Classpath-exception-2.0"},
           {"(GPL-2.0 WITH Classpath-exception-2.0) WITH Autoconf-exception-2.0",
            "GPL-2.0-only WITH Autoconf-exception-2.0"},
           {"licenseref-foo", "LicenseRef-foo"},
           {"DocumentRef-x:licenseref-y", "DocumentRef-x:LicenseRef-y"},
           {"noassertion", "NOASSERTION"},
           {" \t\xC2\xA0MIT\n", "MIT"},
           {"mit or apache 2.0", "MIT OR Apache-2.0"},
       }) {
    // Streaming c.in names the failing row, since every row shares this one assertion.
    EXPECT_EQ(parsed(c.in), c.want) << c.in;
  }
}

// Unlike parsed, these go through strict Parse. The cases separate near neighbours: "(MIT" is
// unbalanced parentheses while "MIT)" is an unexpected token, and "NONE+" fails as an identifier
// rather than as a missing operand.
TEST(Parse, Errors) {
  // sentinel points at the error object that base::Is must find in the returned error; it is
  // dereferenced at the check.
  struct Case { std::string_view in, want; const base::Error* sentinel; };
  for (const Case& c : std::initializer_list<Case>{
           {"(MIT OR X11) WITH Classpath-exception-2.0", "unexpected token: WITH can only follow a license", &ErrUnexpectedToken},
           {"NONE WITH Classpath-exception-2.0", "unexpected token: WITH can only follow a license", &ErrUnexpectedToken},
           {"DocumentRef-x", "invalid license identifier: DocumentRef-x", &ErrInvalidLicenseIdentifier},
           {"LicenseRef-", "invalid license identifier: LicenseRef-", &ErrInvalidLicenseIdentifier},
           {"LicenseRef-a_b", "invalid license identifier: LicenseRef-a_b", &ErrInvalidLicenseIdentifier},
           {"", "empty expression", &ErrEmptyExpression},
           {" \t\n", "empty expression", &ErrEmptyExpression},
           {"MIT AND", "missing operand", &ErrMissingOperand},
           {"+", "missing operand", &ErrMissingOperand},
           {"(MIT", "unbalanced parentheses", &ErrUnbalancedParentheses},
           {"MIT)", "unexpected token: )", &ErrUnexpectedToken},
           {"MIT WITH foo", "invalid exception identifier: foo", &ErrInvalidExceptionIdentifier},
           {"NONE+", "invalid license identifier: NONE+", &ErrInvalidLicenseIdentifier},
       }) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want) << c.in;
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << c.in;
  }
}

// The size limit applies after trimming. The 1 MiB all-space string with "MIT" at its start
// passes, but text with content at both ends and the same padding is refused.
TEST(Parse, SizeAndNestingLimits) {
  std::string big(1 << 20, ' ');
  big.replace(0, 3, "MIT");
  EXPECT_EQ(parsed(big), "MIT");  // trimmed to three bytes first
  std::string over = "MIT" + std::string((1 << 20) - 2, ' ') + "X";  // 1,048,577 bytes after trimming
  EXPECT_EQ(parsed(over), "error: expression too large");

  // nested(n) wraps MIT in n parenthesis pairs. 256 levels are accepted, and the 257th is reported
  // as too large rather than as a separate nesting error.
  auto nested = [](int n) { return std::string(n, '(') + "MIT" + std::string(n, ')'); };
  EXPECT_EQ(parsed(nested(256)), "MIT");
  EXPECT_EQ(parsed(nested(257)), "error: expression too large");

  // 256 necessary levels whose innermost OR holds a licence with an
  // exception: the canonical text would need a 257th level, so the text is
  // refused rather than returning a tree whose text cannot be read back.
  auto alternating = [](std::string inner) {
    // Odd i wraps the text in "ISC AND (", even i in "ISC OR (", for i = 1..255. Every level then
    // puts an OR under AND or an AND under OR, so no parenthesis can be dropped.
    for (int i = 1; i < 256; ++i) inner = std::string(i % 2 ? "ISC AND (" : "ISC OR (") + inner + ")";
    return "ISC OR " + inner;
  };
  // The WITH term under the innermost OR would need its own parentheses in canonical text, which
  // pushes the depth past 256.
  EXPECT_EQ(parsed(alternating("(MIT WITH Classpath-exception-2.0 OR X11)")), "error: expression too large");
  std::string deep = parsed(alternating("(MIT OR X11)"));
  ASSERT_EQ(deep.find("error"), std::string::npos);
  // Reading the canonical text back must give the same text, so accepted deep trees stay
  // round-trippable.
  EXPECT_EQ(parsed(deep), deep);
}

TEST(Parse, VeryLongChainsNeitherOverflowNorLoseTerms) {
  // A chain of operators builds a tree as deep as the text is long; walking
  // and freeing it must not exhaust the stack.
  std::string text = "MIT";
  // Each " OR MIT" adds 7 bytes: 3 + 7 x 140000 = 980,003 bytes, under the 1 MiB cap checked on
  // the next line.
  for (int i = 0; i < 140000; ++i) text += " OR MIT";
  ASSERT_LE(text.size(), size_t{1} << 20);
  auto tree = Parse(text);
  ASSERT_TRUE(tree) << tree.error().Message();
  // Licenses() keeps every term of the chain, repeats included, so 140,001 MIT entries come back.
  EXPECT_EQ((*tree)->Licenses().size(), 140001u);
  // A flat OR chain of canonical identifiers needs no parentheses, so String() reproduces the
  // input byte for byte.
  EXPECT_EQ((*tree)->String(), text);
  EXPECT_TRUE(IsFullyPermissive(text));
}

TEST(Parse, TreeAndLicenses) {
  auto tree = Parse("GPL-2.0+ WITH Classpath-exception-2.0 OR (LicenseRef-x AND NONE)");
  ASSERT_TRUE(tree);
  // Exceptions and NONE are left out of Licenses(), and "GPL-2.0+" is listed in its folded form.
  EXPECT_EQ((*tree)->Licenses(), (std::vector<std::string>{"GPL-2.0-or-later", "LicenseRef-x"}));
  ASSERT_EQ((*tree)->kind(), Expression::Kind::Or);
  // The static_cast is valid only because the kind was asserted to be Or just above.
  const auto& left = static_cast<const License&>(*static_cast<const OrExpression&>(**tree).Left);
  EXPECT_EQ(left.ID, "GPL-2.0-or-later");
  // The "+" was folded into the ID, so the Plus flag stays false, while the exception is kept in
  // its own field.
  EXPECT_FALSE(left.Plus);
  EXPECT_EQ(left.Exception, "Classpath-exception-2.0");
}

// Free-form names resolve through spelling variants and version markers such as v2, V2.0, "Version
// 2.0" and "- v 2.0". A "+" becomes -or-later for GPL, but it stays literal on Apache-2.0.
TEST(Normalize, FreeFormNames) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"mit", "MIT"}, {"zlib", "Zlib"}, {"GPL-2.0", "GPL-2.0-only"}, {"GPL-3.0", "GPL-3.0-or-later"},
           {"GPL-2.0+", "GPL-2.0-or-later"}, {"GPLv2+", "GPL-2.0-or-later"}, {"GPL-2.0-", "GPL-2.0-only"},
           {"Apache-2.0+", "Apache-2.0+"},
           {"Apache 2.0", "Apache-2.0"}, {"Apache, 2", "Apache-2.0"}, {"MPL/2.0", "MPL-2.0"},
           {"GPLv3", "GPL-3.0-or-later"}, {"GPL V2", "GPL-2.0-only"},
           {"BSD 3", "BSD-3-Clause"}, {"BSD-3", "BSD-3-Clause"}, {"BSD3", "BSD-3-Clause"},
           {"BSD clause 3", "BSD-3-Clause"}, {"Modified BSD", "BSD-3-Clause"},
           {"Simplified BSD License", "BSD-2-Clause"}, {"NetBSD", "BSD-2-Clause-NetBSD"},
           {"FreeBSD", "BSD-2-Clause-FreeBSD"}, {"Clear BSD", "BSD-3-Clause-Clear"}, {"Original BSD", "BSD-4-Clause"},
           {"BY-NC-4.0", "CC-BY-NC-4.0"}, {"Attribution-ShareAlike", "CC-BY-SA-4.0"},
           {"Attribution-NonCommercial 4.0 International", "CC-BY-NC-4.0"},
           {"Apache License 2.0", "Apache-2.0"}, {"Apache License, Version 2.0", "Apache-2.0"},
           {"MIT License", "MIT"}, {"GNU General Public License V2.0", "GPL-2.0-only"},
           {"GNU GPL V3", "GPL-3.0-or-later"}, {"Eclipse Public License 2.0", "EPL-2.0"},
           // last resorts, longest substring first
           {"Boost", "BSL-1.0"}, {"GPL", "GPL-3.0-or-later"}, {"BSD", "BSD-2-Clause"},
           {"Public Domain", "Unlicense"}, {"The Unlicense", "Unlicense"}, {"ISCL", "ISC"},
           {"Python Software Foundation License", "PSF-2.0"},
           {"EPL 2 EPL 1", "EPL-1.0"},  // equal lengths: byte order, not position in the text
           {"Licen\xC3\xA7" "a MIT", "MIT"},
           // keys as whole words: a version marker may follow, a letter not
           {"GNU GPLv2", "GPL-2.0-only"}, {"ISC License", "ISC"}, {"ISD", "ISC"}, {"BSD-style", "BSD-2-Clause"},
           // names that have identifiers of their own
           {"MIT No Attribution", "MIT-0"}, {"BSD Zero Clause License", "0BSD"}, {"Zero-Clause BSD", "0BSD"},
           {"GNU Free Documentation License", "GFDL-1.3-or-later"},
           {"GNU Library General Public License", "LGPL-2.0-only"},
           {"Eclipse Public License - v 2.0", "EPL-2.0"}, {"Eclipse Public License - v 1.0", "EPL-1.0"},
       }) {
    auto r = Normalize(c.in);
    // Success and failure are folded into one string, as in parsed, so every row is one
    // comparison.
    EXPECT_EQ(r ? *r : "error: " + r.error().Message(), c.want) << c.in;
  }
}

// Every failure is ErrInvalidLicense with the bare message "invalid license". The input is not
// echoed, unlike in parse errors.
TEST(Normalize, Failures) {
  for (std::string_view in : {
           "", "  ", "Version 2", "BY-SA", "no such thing",
           // licence words inside other words
           "Registered", "Misc", "Christian", "Distributable", "Nonexistent-1.0", "Physics",
           // read as expressions, whose parts are no licences
           "Historical Permission Notice and Disclaimer", "Common Development and Distribution License",
           // there never was an LGPL 1.0
           "LGPLv1", "LGPL-1.0+", "LGPL-1",
       }) {
    auto r = Normalize(in);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidLicense)) << in;
    EXPECT_EQ(r.error().Message(), "invalid license");
  }
}

// The lax path normalises spacing, case, and parentheses that touch words. "or later" folds into
// -or-later. Adjacent words are read as one name, which is why "MIT Apache-2.0" resolves to only
// Apache-2.0. A parenthesis after a run of words stays an error.
TEST(NormalizeExpressionLax, RewritesRejectedText) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"(mit or apache 2.0) and bsd 3", "(MIT OR Apache-2.0) AND BSD-3-Clause"},
           {"mit and(apache 2.0)", "MIT AND Apache-2.0"},
           {"( MIT )", "MIT"},
           {"mit   or    apache   2.0", "MIT OR Apache-2.0"},
           {"GPL-2.0 with Classpath exception 2.0", "GPL-2.0-only WITH Classpath-exception-2.0"},
           {"GPL V2 +", "GPL-2.0-or-later"},
           {"apache 2.0+", "Apache-2.0+"},
           {"MIT Apache-2.0", "Apache-2.0"},
           {"The MIT License (MIT)", "error: unexpected token: ("},
           {"LGPL-2.1 or later", "LGPL-2.1-or-later"},
           {"Registered or Misc", "error: invalid license identifier: Registered"},
           {"BSD-3-Clause OR MIT OR", "error: missing operand"},
       }) {
    EXPECT_EQ(parsed(c.in), c.want) << c.in;
  }
}

// Normalize on a text and the lax expression path read names by one rule,
// and Normalize reads a whole expression as one, dropping no licence.
TEST(Normalize, AgreesWithTheExpressionPath) {
  struct Case { std::string_view in, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"MIT OR Apache-2.0", "MIT OR Apache-2.0"},
           {"Apache-2.0 WITH LLVM-exception", "Apache-2.0 WITH LLVM-exception"},
           {"mit or apache 2.0", "MIT OR Apache-2.0"},
           {"GPL V2 +", "GPL-2.0-or-later"},
           {"GPL V2+", "GPL-2.0-or-later"},
           {"MIT +no-false-attribs", "MITNFA"},
           {"LGPL-2.1 or later", "LGPL-2.1-or-later"},
           {"GNU LGPL V2.1 or later", "LGPL-2.1-or-later"},
           {"Apache License 2.0", "Apache-2.0"},
           {"GPL-2.0", "GPL-2.0-only"},
       }) {
    // The same input goes through both Normalize and the lax expression path, and both must print
    // the same text. In "MIT +no-false-attribs", the words after the "+" are part of the name that
    // is resolved.
    auto n = Normalize(c.in);
    EXPECT_EQ(n ? *n : "error: " + n.error().Message(), c.want) << "Normalize " << c.in;
    EXPECT_EQ(parsed(c.in), c.want) << "expression " << c.in;
  }
}

// npm's "UNLICENSED" grants no licence; it must not become the
// public-domain Unlicense in any view.
TEST(Normalize, UnlicensedStaysUnresolved) {
  // Both paths refuse UNLICENSED whatever its case, and so does an expression that contains it.
  // The parse error still names the identifier.
  for (std::string_view in : {"UNLICENSED", "unlicensed", "UNLICENSED OR MIT"}) {
    EXPECT_FALSE(Normalize(in)) << in;
    EXPECT_NE(parsed(in).find("error: invalid license identifier: "), std::string::npos) << in;
  }
  EXPECT_EQ(LicenseCategory("UNLICENSED"), "Unknown");
  EXPECT_FALSE(IsFullyPermissive("UNLICENSED"));
  // The similar name "Unlicense" must still resolve, so the refusal is specific to UNLICENSED.
  EXPECT_EQ(Normalize("Unlicense").value_or(""), "Unlicense");
}

// Unicode white space separates words wherever the byte-wise test did,
// and no UTF-8 sequence is cut: a letter whose encoding holds 0xA0 (U+00E0)
// or 0x85 stays whole.
TEST(Parse, UnicodeWhiteSpace) {
  // These are the UTF-8 encodings of the no-break, em and ideographic spaces. Each loop run uses
  // one of them in place of every ASCII space.
  const std::string nbsp = "\xC2\xA0", em = "\xE2\x80\x83", ideographic = "\xE3\x80\x80";
  for (const std::string& sp : {nbsp, em, ideographic}) {
    std::string in = "EUPL-1.2" + sp + "AND" + sp + "CDDL-1.0" + sp + "AND" + sp + "WTFPL" + sp + "OR" + sp + "Zlib" + sp +
                     "OR" + sp + "OFL-1.1";
    EXPECT_EQ(parsed(in), "(EUPL-1.2 AND CDDL-1.0 AND WTFPL) OR Zlib OR OFL-1.1") << in;
    EXPECT_EQ(Normalize(in).value_or("error"), "(EUPL-1.2 AND CDDL-1.0 AND WTFPL) OR Zlib OR OFL-1.1") << in;
    EXPECT_EQ(parsed("mit" + sp + "or" + sp + "apache" + sp + "2.0"), "MIT OR Apache-2.0") << in;
    EXPECT_EQ(Normalize("Apache" + sp + "License" + sp + "2.0").value_or("error"), "Apache-2.0") << in;
    // A word that does not resolve, when separated by Unicode space, is still reported on its own
    // as "x".
    EXPECT_EQ(parsed("x" + sp + "OR" + sp + "MIT"), "error: invalid license identifier: x") << in;
  }
  EXPECT_EQ(parsed("MIT AND Voil\xC3\xA0"), "error: invalid license identifier: Voil\xC3\xA0");
  EXPECT_EQ(parsed("MIT AND \xC5\x85x"), "error: invalid license identifier: \xC5\x85x");
}

TEST(NormalizeExpressionLax, LicenseErrorsCarryTheWords) {
  // The exception words do not resolve, so the error names the whole phrase "no such exception".
  auto r = Parse("GPL-2.0 with no such exception");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid exception identifier: no such exception");
  // base::As returns the LicenseError inside the error, or null when there is none. Its License
  // field holds the unresolved words even when they stand for an exception.
  const LicenseError* le = base::As<LicenseError>(r.error());
  ASSERT_NE(le, nullptr);
  EXPECT_EQ(le->License, "no such exception");
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidExceptionIdentifier));

  // Runs of words that no rule resolves are given up once the windows
  // tried exceed a fixed amount of text, rather than after every window.
  std::string slow = "Zed";
  // This builds 256 "Zed" words, 1,023 bytes in one run.
  for (int i = 0; i < 255; ++i) slow += " Zed";
  r = Parse(slow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrExpressionTooLarge));
  // A short run still tries every window: each word alone is the Zed licence,
  // and the words side by side fail the second parse.
  EXPECT_EQ(Parse("Zed Zed Zed").error().Message(), "unexpected token: Zed");

  std::string many = "x";
  // This run has more words than the Zed run, but far fewer bytes. It stays within the budget and
  // fails on the identifier, so the limit follows the text tried rather than the word count.
  for (int i = 0; i < 256; ++i) many += " x";  // 257 words in one run
  r = Parse(many);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid license identifier: x");
}

// Lookup ignores case ("mit"). A LicenseRef-scancode- prefix finds the same entry as the bare key.
// Text carrying "+", NOASSERTION or a WITH clause is reported as Unknown rather than matched
// partly.
TEST(LicenseCategory, FromTheIndex) {
  struct Case { std::string_view id, want; };
  for (const Case& c : std::initializer_list<Case>{
           {"MIT", "Permissive"}, {"mit", "Permissive"},
           {"GPL-2.0-only", "Copyleft"}, {"AGPL-3.0-or-later", "Copyleft"},
           {"LGPL-2.1-or-later", "Copyleft Limited"}, {"MPL-2.0", "Copyleft Limited"}, {"EPL-2.0", "Copyleft Limited"},
           {"Unlicense", "Public Domain"}, {"CC0-1.0", "Public Domain"},
           {"BSL-1.0", "Source-available"},  // a later entry keyed bsl-1.0 wins
           {"Apache-2.0-only", "Permissive"},
           {"MIT+", "Unknown"}, {"NOASSERTION", "Unknown"},
           {"GPL-2.0-only WITH Classpath-exception-2.0", "Unknown"},
           {"3com-microcode", "Permissive"}, {"LicenseRef-scancode-3com-microcode", "Permissive"},
       }) {
    EXPECT_EQ(LicenseCategory(c.id), c.want) << c.id;
  }
}

TEST(LicenseCategory, ExpressionQuestions) {
  // HasCopyleft is true when any term is copyleft, even as one side of an OR.
  EXPECT_TRUE(HasCopyleft("MIT OR GPL-2.0-only"));
  EXPECT_FALSE(HasCopyleft("MIT AND Apache-2.0"));
  // IsFullyPermissive needs every term to be permissive or public domain, so CC0-1.0 counts
  // alongside MIT.
  EXPECT_TRUE(IsFullyPermissive("MIT AND CC0-1.0"));
  EXPECT_FALSE(IsFullyPermissive("MIT AND GPL-2.0-only"));
  // A WITH clause, unparseable text, text that only the lax path accepts, and NONE all answer
  // false to both questions. These checks use the strict parse.
  for (std::string_view e : {"GPL-2.0-only WITH Classpath-exception-2.0", "MIT and (", "mit or apache 2.0", "NONE"}) {
    EXPECT_FALSE(HasCopyleft(e)) << e;
    EXPECT_FALSE(IsFullyPermissive(e)) << e;
  }
  EXPECT_FALSE(IsFullyPermissive("MIT+"));
}

TEST(ExtractLicenses, DistinctTermsOfAStrictParse) {
  // The result has one entry per distinct term, in first-seen order, so the repeated MIT appears
  // once. A WITH term stays whole, GPL-2.0+ is folded, and Apache-2.0+ keeps its plus.
  auto terms = ExtractLicenses("MIT OR (GPL-2.0+ AND MIT) OR Apache-2.0+ OR GPL-2.0 WITH Classpath-exception-2.0 OR "
                               "DocumentRef-d:LicenseRef-x");
  ASSERT_TRUE(terms);
  EXPECT_EQ(*terms, (std::vector<std::string>{"MIT", "GPL-2.0-or-later", "Apache-2.0+",
                                              "GPL-2.0-only WITH Classpath-exception-2.0", "DocumentRef-d:LicenseRef-x"}));
  EXPECT_FALSE(ExtractLicenses("mit or apache 2.0"));  // no lax rewrite here
}

}  // namespace
}  // namespace tarnwick::spdx
