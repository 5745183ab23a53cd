/*
 * Tests for package-URL handling. Parse turns text into a PURL record (Type, Namespace, Name,
 * Version, Qualifiers, Subpath) or an error whose message is compared word for word. New builds a
 * record from components and normalises it without ever returning an error, while Normalize edits
 * a record in place and reports failure. ToString and String print canonical text that Parse reads
 * back to an equal record. WithVersion, WithQualifier and ComparisonForm return changed copies,
 * leaving the source record as it was.
 */
#include "identity/purl/purl.h"

#include <gtest/gtest.h>

#include "identity/purl/ecosystem.h"

namespace tarnwick::purl {
namespace {

// Only the four scalar components a case expects; qualifiers and subpath are checked separately
// where they matter.
struct Want {
  std::string_view type, ns, name, version;
};

// Each component is compared on its own, so a failure names the part that differed, with ctx (the
// input text or type) attached.
void expectParts(const PURL& p, const Want& w, std::string_view ctx) {
  EXPECT_EQ(p.Type, w.type) << ctx;
  EXPECT_EQ(p.Namespace, w.ns) << ctx;
  EXPECT_EQ(p.Name, w.name) << ctx;
  EXPECT_EQ(p.Version, w.version) << ctx;
}

TEST(Parse, ReadsComponents) {
  struct Case {
    std::string_view text;
    Want want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"pkg:npm/%40babel/core@7.24.0", {"npm", "@babel", "core", "7.24.0"}},
           {"pkg:npm/@babel/core@7.24.0", {"npm", "@babel", "core", "7.24.0"}},
           {"PKG:NPM/lodash", {"npm", "", "lodash", ""}},
           {"pkg://npm/lodash@1", {"npm", "", "lodash", "1"}},
           {"pkg:maven/org.apache//commons/lang@3", {"maven", "org.apache/commons", "lang", "3"}},
           {"pkg:generic/name@1.0/with/slash", {"generic", "", "name", "1.0/with/slash"}},
           {"pkg:generic/a%2Fb@v%201", {"generic", "", "a/b", "v 1"}},
           {"pkg:pypi/Django_REST@1", {"pypi", "", "django-rest", "1"}},
           {"pkg:deb/Debian/LibC6@2.36", {"deb", "debian", "libc6", "2.36"}},
           {"pkg:rpm/Fedora/Kernel", {"rpm", "fedora", "Kernel", ""}},
           {"pkg:huggingface/Org/Model@ABC", {"huggingface", "Org", "Model", "abc"}},
           {"pkg:bsd/FreeBSD/Curl@8.6.0", {"bsd", "freebsd", "Curl", "8.6.0"}},
           {"pkg:vscode-extension/Acme/Linter", {"vscode-extension", "acme", "linter", ""}},
           {"pkg:golang/codehost/Acme/Widgets@v1.2.3", {"golang", "codehost/Acme", "Widgets", "v1.2.3"}},
           {"pkg:golang/codehost/acme/widgets%2Fv2@v2.0.0", {"golang", "codehost/acme", "widgets/v2", "v2.0.0"}},
           {"pkg:Golang//codehost//Acme/W?x=1#sub", {"golang", "codehost/Acme", "W", ""}},
           {"pkg:git/codehost/owner/repo@v1", {"git", "codehost", "owner/repo", "v1"}},
           {"pkg:git/codehost/repo", {"git", "codehost", "repo", ""}},
       }) {
    auto p = Parse(c.text);
    // ASSERT rather than EXPECT, because dereferencing a failed result in expectParts would be
    // invalid.
    ASSERT_TRUE(p) << c.text << ": " << p.error().Message();
    expectParts(*p, c.want, c.text);
  }
}

TEST(Parse, QualifiersAndSubpath) {
  // Traced: key B becomes b, and the empty pair from && and the empty-valued "empty=" are dropped.
  // The rest are sorted, so a comes before b. In the subpath, the leading, trailing and doubled
  // slashes go and %20 decodes to a space.
  auto p = Parse("pkg:npm/foo@1?B=2&a=x%20y&&empty=#/sub//dir%20x/");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Qualifiers, (std::vector<purl::Qualifier>{{"a", "x y"}, {"b", "2"}}));
  EXPECT_EQ(p->Subpath, "sub/dir x");
  EXPECT_EQ(p->Qualifier("a"), "x y");
  // A missing key yields the empty string rather than an error.
  EXPECT_EQ(p->Qualifier("missing"), "");
}

// Messages are matched exactly, so rewording any error breaks these cases. A type must start with
// a letter and may not hold _. Qualifier keys are decoded before they are validated (a%23 is
// reported as "a#"). Duplicates are found after lowercasing (a and A clash). Each escape failure
// names the component it occurred in.
TEST(Parse, Errors) {
  struct Case {
    std::string_view text, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"npm/foo", "purl scheme is not \"pkg\": \"\""},
           {"http://x/y", "purl scheme is not \"pkg\": \"http\""},
           {"", "purl scheme is not \"pkg\": \"\""},
           {"pkg:npm", "purl is missing type or name"},
           {"pkg:", "purl is missing type or name"},
           {"pkg:npm/", "purl is missing name"},
           {"pkg:npm/@1.0", "purl is missing name"},
           {"pkg:npm/@scope", "purl is missing name"},
           {"pkg:maven/@group/name", "purl is missing name"},
           {"pkg:npm/foo/", "purl is missing name"},
           {"pkg:1npm/foo", "invalid type \"1npm\""},
           {"pkg:n_pm/foo", "invalid type \"n_pm\""},
           {"pkg:npm/foo?a=1;b=2", "invalid qualifiers: invalid semicolon separator in query"},
           {"pkg:npm/foo?=1", "invalid qualifiers: key is missing from qualifier"},
           {"pkg:npm/foo?1a=1", "invalid qualifiers: invalid qualifier key: \"1a\""},
           {"pkg:npm/foo?a%23=1", "invalid qualifiers: invalid qualifier key: \"a#\""},
           {"pkg:npm/foo?a=1&A=2", "invalid qualifiers: duplicate qualifier key: \"a\""},
           {"pkg:npm/foo?a=%zz", "invalid qualifiers: error unescaping qualifier value: invalid URL escape \"%zz\""},
           {"pkg:npm/fo%2", "error unescaping name: invalid URL escape \"%2\""},
           {"pkg:npm/%", "error unescaping name: invalid URL escape \"%\""},
           {"pkg:npm/a%g1/foo", "error unescaping namespace: invalid URL escape \"%g1\""},
           {"pkg:npm/foo@1%", "error unescaping version: invalid URL escape \"%\""},
           {"pkg:npm/foo#a/%zz", "error unescaping subpath: invalid URL escape \"%zz\""},
           {"pkg:npm/foo#a/../b", "invalid Package URL subpath: \"a/../b\""},
           {"pkg:npm/foo#%2E", "invalid Package URL subpath: \".\""},
           {"pkg:git/codehost@abc", "git purl requires a host and repository path"},
           {"pkg:julia/Example@1.0.0", "a julia purl must have a uuid qualifier"},
           {"pkg:julia/ns/Example?uuid=1", "namespace is prohibited"},
           {"pkg:otp/ns/stdlib", "namespace is prohibited"},
           {"pkg:vcpkg/ns/zlib", "namespace is prohibited"},
           {"pkg:swift/Kit@1", "namespace is required"},
           {"pkg:vscode-extension/linter", "namespace is required"},
           {"pkg:chrome-extension/abc", "invalid chrome-extension name \"abc\""},
           {"pkg:chrome-extension/aapbdbdomjkkjkaonfhkkikfgjllcleb@1.2.3.4.5",
            "invalid chrome-extension version \"1.2.3.4.5\""},
           {"pkg:chrome-extension/aapbdbdomjkkjkaonfhkkikfgjllcleb@1..2", "invalid chrome-extension version \"1..2\""},
           {"pkg:cpan/AUTHOR/Some::Module", "cpan name must not contain \"::\": \"Some::Module\""},
           {"pkg:cpan/author/Dist", "cpan namespace must be upper-case: \"author\""},
       }) {
    auto p = Parse(c.text);
    // error() is only read once the result is known to be a failure.
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().Message(), c.want) << c.text;
  }
}

// Passing counterparts of the type checks above: a chrome-extension version of four parts is
// accepted where five are rejected, and swift passes once it has a namespace.
TEST(Parse, TypeChecksThatPass) {
  for (std::string_view text : {"pkg:julia/Example@1.0.0?uuid=7876af07-990d-54b4-ab0e-23690620f79a",
                                "pkg:chrome-extension/aapbdbdomjkkjkaonfhkkikfgjllcleb@1.2.3.4",
                                "pkg:chrome-extension/aapbdbdomjkkjkaonfhkkikfgjllcleb", "pkg:cpan/OALDERS/libwww-perl",
                                "pkg:swift/Acme/Kit@1"}) {
    auto p = Parse(text);
    EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error().Message());
  }
}

// Output escaping uses a narrow set: @ in the namespace becomes %40, ! in a version becomes %21,
// and / inside a qualifier value becomes %2F. : and ~ stay literal. Qualifiers are printed sorted
// by key. Each printed form must parse back to a record equal to the first.
TEST(ToString, RoundTripsAndEscapesWithTheNarrowSet) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"pkg:golang/codehost/Acme/Widgets@v1.2.3", "pkg:golang/codehost/Acme/Widgets@v1.2.3"},
           {"pkg:git/codehost/owner/repo@v1", "pkg:git/codehost/owner/repo@v1"},
           {"pkg:npm/@babel/core@7.24.0", "pkg:npm/%40babel/core@7.24.0"},
           {"pkg:pypi/foo@1!2.0", "pkg:pypi/foo@1%212.0"},
           {"pkg:npm/foo@1?b=2&a=1#x/y%20z", "pkg:npm/foo@1?a=1&b=2#x/y%20z"},
           {"pkg:generic/n?download_url=https://h/p%3Fq", "pkg:generic/n?download_url=https:%2F%2Fh%2Fp%3Fq"},
           {"pkg:maven/g/a:b@1~2", "pkg:maven/g/a:b@1~2"},
       }) {
    auto p = Parse(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().Message();
    EXPECT_EQ(p->ToString(), c.want) << c.in;
    EXPECT_EQ(p->String(), c.want) << c.in;
    auto again = Parse(p->ToString());
    ASSERT_TRUE(again) << c.want;
    EXPECT_EQ(*again, *p) << c.in;
  }
}

TEST(New, NormalisesAndNeverFails) {
  // New lowercases the type and the qualifier keys, applies pypi name folding (Foo_Bar to foo-bar)
  // and drops the empty-valued qualifier.
  PURL p = New("PyPI", "", "Foo_Bar", "1.0", {{"Repository_URL", "https://x"}, {"a", ""}});
  EXPECT_EQ(p.Type, "pypi");
  EXPECT_EQ(p.Name, "foo-bar");
  EXPECT_EQ(p.Qualifiers, (std::vector<purl::Qualifier>{{"repository_url", "https://x"}}));

  // Leading and trailing slashes are trimmed from the namespace, and golang keeps its case.
  PURL go = New("golang", "/codehost/Acme/", "Widgets", "v1");
  EXPECT_EQ(go.Namespace, "codehost/Acme");
  EXPECT_EQ(go.Name, "Widgets");

  PURL bsd = New("bsd", "FreeBSD", "Curl", "");
  EXPECT_EQ(bsd.Namespace, "freebsd");
  EXPECT_EQ(bsd.Name, "Curl");

  PURL vs = New("vscode-extension", "Acme", "Linter", "");
  EXPECT_EQ(vs.ToString(), "pkg:vscode-extension/acme/linter");

  // mlflow names fold only for databricks registries.
  EXPECT_EQ(New("mlflow", "", "Model", "", {{"repository_url", "https://adb.databricks.com"}}).Name, "model");
  // Same name and type; only the repository_url host differs, so the fold is chosen from that
  // qualifier.
  EXPECT_EQ(New("mlflow", "", "Model", "", {{"repository_url", "https://azureml.ms"}}).Name, "Model");

  // Errors leave the components as given.
  PURL invalid = New("bad type", "/NS/", "Na_me", "V");
  // Neither the space nor the case is touched once the type is invalid.
  EXPECT_EQ(invalid.Type, "bad type");
  EXPECT_EQ(invalid.Namespace, "/NS/");
  PURL noName = New("deb", "/Debian/", "", "");
  EXPECT_EQ(noName.Namespace, "/Debian/");
  // The invalid key still leaves the namespace unfolded and the qualifier stored as given.
  PURL badQual = New("deb", "Debian", "X", "", {{"1bad", "v"}});
  EXPECT_EQ(badQual.Namespace, "Debian");
  EXPECT_EQ(badQual.Qualifiers.size(), 1u);

  // A failing type check keeps the normalised components.
  PURL julia = New("julia", "", "Example", "1.0");
  EXPECT_EQ(julia.Name, "Example");
  PURL swift = New("swift", "", "Kit", "");
  EXPECT_EQ(swift.Type, "swift");
}

// The folding rules are part of the stored key format. The identity-key
// builder applies them to borrowed text without building a record, so both
// must agree for every type.
TEST(New, FoldsCasePerType) {
  // Every case feeds the same input (Ns, Na_Me, V.X); the fields give the folded result that type
  // must produce. For example bitnami lowercases only the name, bsd only the namespace, and
  // huggingface only the version.
  struct Case {
    std::string_view type, ns, name, version;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"alpm", "ns", "na_me", "V.X"},
           {"apk", "ns", "na_me", "V.X"},
           {"bitbucket", "ns", "na_me", "V.X"},
           {"bitnami", "Ns", "na_me", "V.X"},
           {"brew", "ns", "na_me", "V.X"},
           {"bsd", "ns", "Na_Me", "V.X"},
           {"chrome-extension", "Ns", "na_me", "V.X"},
           {"composer", "ns", "na_me", "V.X"},
           {"deb", "ns", "na_me", "V.X"},
           {"github", "ns", "na_me", "V.X"},
           {"golang", "Ns", "Na_Me", "V.X"},
           {"huggingface", "Ns", "Na_Me", "v.x"},
           {"mlflow", "Ns", "Na_Me", "V.X"},
           {"pypi", "Ns", "na-me", "V.X"},
           {"qpkg", "ns", "Na_Me", "V.X"},
           {"rpm", "ns", "Na_Me", "V.X"},
           {"vscode-extension", "ns", "na_me", "V.X"},
           {"git", "Ns", "Na_Me", "V.X"},
           {"npm", "Ns", "Na_Me", "V.X"},
           {"maven", "Ns", "Na_Me", "V.X"},
           {"nuget", "Ns", "Na_Me", "V.X"},
       }) {
    PURL p = New(c.type, "Ns", "Na_Me", "V.X");
    expectParts(p, {c.type, c.ns, c.name, c.version}, c.type);
    // buildPURLString takes {type, namespace, name}, a version and an empty third argument; its
    // output must equal New's printed form for each type.
    EXPECT_EQ(detail::buildPURLString({c.type, "Ns", "Na_Me"}, "V.X", ""), p.ToString()) << c.type;
  }
}

TEST(Normalize, ReturnsTheRecordError) {
  // Normalize works in place: the type, the deb namespace and the name are lowercased, and the
  // subpath loses its outer slashes.
  PURL p{"DEB", "/Debian/", "LibC6", "", {}, "/a/b/"};
  ASSERT_TRUE(p.Normalize());
  EXPECT_EQ(p, (PURL{"deb", "debian", "libc6", "", {}, "a/b"}));

  // Normalize does not restore Go module case; New does.
  PURL go{"golang", "codehost/Acme", "Widgets", "", {}, ""};
  ASSERT_TRUE(go.Normalize());
  // Normalize lowercases the golang namespace, codehost/Acme to codehost/acme, where New would
  // keep it.
  EXPECT_EQ(go.Namespace, "codehost/acme");

  // A "." segment is rejected, and the failed call leaves Subpath exactly as it was.
  PURL sub{"npm", "", "foo", "", {}, "a/./b"};
  auto st = sub.Normalize();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "invalid Package URL subpath: \"a/./b\"");
  EXPECT_EQ(sub.Subpath, "a/./b");

  PURL julia{"julia", "", "Example", "", {}, ""};
  auto jst = julia.Normalize();
  ASSERT_FALSE(jst);
  EXPECT_EQ(jst.error().Message(), "a julia purl must have a uuid qualifier");

  PURL noType{"", "", "x", "", {}, ""};
  // An empty type fails the type-name check, and the message quotes the empty string.
  EXPECT_EQ(noType.Normalize().error().Message(), "invalid type \"\"");
}

TEST(PURL, DerivedCopies) {
  // The derived-copy methods return new records; the check of Version afterwards proves the source
  // kept "1".
  auto p = Parse("pkg:npm/foo@1?b=2&a=1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->WithVersion("2").ToString(), "pkg:npm/foo@2?a=1&b=2");
  EXPECT_EQ(p->WithoutVersion().ToString(), "pkg:npm/foo?a=1&b=2");
  EXPECT_EQ(p->Version, "1");

  // WithQualifier appends a new key without sorting and stores "0k" as given, though Parse would
  // reject such a key. ToString sorts only when printing.
  PURL added = p->WithQualifier("c", "3").WithQualifier("0k", "z");
  EXPECT_EQ(added.Qualifiers.back(), (purl::Qualifier{"0k", "z"}));  // appended, unsorted
  EXPECT_EQ(added.Qualifiers.size(), 4u);
  EXPECT_EQ(added.ToString(), "pkg:npm/foo@1?0k=z&a=1&b=2&c=3");

  // With a held twice, WithQualifier rewrites every matching entry in place and keeps their
  // positions, while Qualifier returns the later one.
  PURL twice = *p;
  twice.Qualifiers.push_back({"a", "9"});
  PURL replaced = twice.WithQualifier("a", "7");
  EXPECT_EQ(replaced.Qualifiers,
            (std::vector<purl::Qualifier>{{"a", "7"}, {"b", "2"}, {"a", "7"}}));
  EXPECT_EQ(twice.Qualifier("a"), "9");  // the last one wins
}

// ComparisonForm folds further than New. pypi collapses each run of ., - and _ into one -
// (a.-_b__c to a-b-c), and oci moves the namespace into an escaped name. nuget lowercases both
// name and version. swift lowercases only a single-segment namespace. composer drops a leading v
// or V only when more text follows that is not a letter. conda moves its namespace into the
// channel qualifier.
TEST(PURL, ComparisonForm) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"pkg:pypi/Foo.Bar_baz", "pkg:pypi/foo-bar-baz"},
           {"pkg:pypi/a.-_b__c", "pkg:pypi/a-b-c"},
           {"pkg:oci/library/nginx", "pkg:oci/library%2Fnginx"},
           {"pkg:nuget/Newtonsoft.Json@13.0.3-Beta", "pkg:nuget/newtonsoft.json@13.0.3-beta"},
           {"pkg:swift/Acme/Kit", "pkg:swift/acme/kit"},
           {"pkg:swift/codehost.com/Acme/Kit", "pkg:swift/codehost.com/Acme/Kit"},
           {"pkg:composer/a/b@v1.0", "pkg:composer/a/b@1.0"},
           {"pkg:composer/a/b@V2", "pkg:composer/a/b@2"},
           {"pkg:composer/a/b@vx", "pkg:composer/a/b@vx"},
           {"pkg:composer/a/b@v", "pkg:composer/a/b@v"},
           {"pkg:conda/main/numpy", "pkg:conda/numpy?channel=main"},
           {"pkg:conda/numpy?channel=main", "pkg:conda/numpy?channel=main"},
           {"pkg:npm/Foo", "pkg:npm/Foo"},
       }) {
    auto p = Parse(c.in);
    ASSERT_TRUE(p) << c.in << ": " << p.error().Message();
    EXPECT_EQ(p->ComparisonForm().ToString(), c.want) << c.in;
  }
  auto a = Parse("pkg:conda/main/numpy"), b = Parse("pkg:conda/numpy?channel=main");
  ASSERT_TRUE(a && b);
  // Two spellings of one conda package become equal records.
  EXPECT_EQ(a->ComparisonForm(), b->ComparisonForm());

  // A channel inside the name replaces the one in the qualifier.
  PURL conda = New("conda", "", "x", "", {{"channel", "old"}});
  // Assigning Name directly skips normalisation, so the channel prefix survives into
  // ComparisonForm.
  conda.Name = "forge/numpy";
  EXPECT_EQ(conda.ComparisonForm().ToString(), "pkg:conda/numpy?channel=forge");
  // ComparisonForm works on a copy.
  EXPECT_EQ(conda.Name, "forge/numpy");
}

// The separator depends on the type: a dot for a single-segment swift namespace, a slash for a
// multi-segment one, a colon for maven and a slash for npm. With no namespace only the name is
// returned.
TEST(PURL, FullName) {
  EXPECT_EQ(New("swift", "Acme", "Kit", "").FullName(), "Acme.Kit");
  EXPECT_EQ(New("swift", "codehost/acme", "Kit", "").FullName(), "codehost/acme/Kit");
  EXPECT_EQ(New("maven", "org.group", "artifact", "").FullName(), "org.group:artifact");
  EXPECT_EQ(New("npm", "@scope", "pkg", "").FullName(), "@scope/pkg");
  EXPECT_EQ(New("npm", "", "pkg", "").FullName(), "pkg");
}

}  // namespace
}  // namespace tarnwick::purl
