// The index rewrite works on the published bytes: these tests hold its
// output to an exact expected text, and read that output back to check it
// is still the index a client expects.
#include "handlers/helm/index.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/time.h"

namespace tarnwick::handler {
namespace {

// Each of A to D is 64 copies of one lower-case hex digit, the length of a sha256 hex digest, so a
// test text can hold a valid digest without spelling it out.
const std::string A(64, 'a'), B(64, 'b'), C(64, 'c'), D(64, 'd');

// Replaces {A}..{D} with the digests and {UC} with C in upper case.
std::string fill(std::string s) {
  // No pattern is a substring of another ("{C}" does not occur inside "{UC}"), so the order of
  // replacement does not change the result.
  const std::vector<std::pair<std::string, std::string>> subs = {
      {"{A}", A}, {"{B}", B}, {"{C}", C}, {"{D}", D}, {"{UC}", std::string(64, 'C')}};
  for (const auto& [from, to] : subs) {
    // The next search starts after the text just inserted, so a replacement is never scanned
    // again. For example, "{A}{A}" becomes 128 'a's in two passes of the inner loop.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  }
  return s;
}

// Turns each LF into CRLF so the same cases run with Windows line endings. The expected texts are
// converted the same way, so the rewrite must keep each "\r" it was given.
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Withholds releases created in 2031 or later and names every chart route
// by its digest's first four digits.
helmRewriteHooks hooks(std::vector<std::string>* malformed = nullptr) {
  helmRewriteHooks h;
  // The chart name is ignored. The bound is inclusive: nginx 2.0.0, created at exactly
  // 2031-01-01T00:00:00Z, is withheld. So is fresh 1.0.0 at 2031-06-01T00:00:00+02:00, which is
  // 2031-05-31T22:00Z.
  h.onCooldown = [](std::string_view, base::Time created) {
    return created >= *base::ParseRFC3339("2031-01-01T00:00:00Z");
  };
  // The route uses the digest the rewrite hands over, not the text in the index. nginx 1.1.0 is
  // written "SHA256:{UC}", yet the expected route is ".../cccc/...", so the hook gets the digest
  // in lower case without its prefix.
  h.chartURL = [](std::string_view digest, std::string_view file) {
    return "http://proxy.test/helm/stable/charts/" + std::string(digest.substr(0, 4)) + "/" + std::string(file);
  };
  h.ociURL = [](std::string_view ref) {
    if (!ref.starts_with("oci://ghcr.io/")) return std::string(ref);
    return "oci://proxy.test/upstream/ghcr/" + std::string(ref.substr(14));
  };
  // Captures the pointer by value. When a vector is given, it must outlive every call of the
  // hooks. Each malformed release is recorded as "chart: message", and the rewrite goes on.
  h.malformed = [malformed](std::string_view chart, const base::Error& err) {
    if (malformed) malformed->push_back(std::string(chart) + ": " + err.Message());
  };
  return h;
}

// chart -> its releases, each as its version and URLs, read back through
// the walker.
using tree = std::map<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>>;
// A chart with no releases still gets an empty entry through out[c.name], which is how "fresh"
// shows up as {}. On a walk failure the test is marked failed, but whatever was collected is still
// returned.
tree readBack(std::string_view body) {
  tree out;
  helmIndexVisitor v;
  v.chart = [&](helmIndexChart& c) -> base::Status {
    auto& list = out[c.name];
    for (const helmIndexRelease& r : c.releases) {
      std::vector<std::string> urls;
      for (const helmURLScalar& u : r.urls) urls.push_back(u.text);
      list.emplace_back(r.version, urls);
    }
    return base::Ok();
  };
  auto st = walkHelmIndex(body, v);
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

// Covers both YAML styles, comments at every level, a folded description, quoted and bare digests
// with either prefix case, relative, absolute, signed and OCI URLs, a chart whose only release is
// withheld, and a release that is not a mapping.
const char* kIndex = R"(# Repository index, generated nightly.
apiVersion: v1
entries:
  # the web server chart
  nginx:
    - apiVersion: v2
      appVersion: "1.25"   # upstream release
      created: "2024-05-01T10:00:00.123456789Z"
      description: >
        A folded description
        over two lines.
      digest: sha256:{A}
      name: nginx
      urls:
        - charts/nginx-1.0.0.tgz
      version: 1.0.0
    # withheld: too new
    - created: 2031-01-01T00:00:00Z
      digest: {B}
      urls: ['https://cdn.example.com/nginx-2.0.0.tgz']   # trailing
      version: 2.0.0
    - digest: "SHA256:{UC}"
      urls:
      - 'https://cdn.example.com/nginx-1.1.0.tgz?sig=1'
      - oci://ghcr.io/acme/nginx
      - oci://quay.io/acme/nginx
      version: 1.1.0
  fresh:
  # every release withheld
  - {digest: {D}, urls: [fresh-1.0.0.tgz], version: 1.0.0, created: 2031-06-01T00:00:00+02:00}
  flowy: [{digest: {A}, urls: ["/abs/flowy-1.tgz"], version: "1"}, {digest: {B}, created: "2031-02-02T00:00:00Z", urls: [flowy-2.tgz], version: "2"}]
  folded:
    - digest: {C}
      urls:
        - >-
          https://cdn.example.com/folded-3.tgz
      version: "3"
    - not a mapping
generated: "2024-05-02T00:00:00Z"   # kept as is
)";

// Only URL scalars change, and each is rewritten as a double-quoted string. Withheld releases lose
// their lines, but the comment above them stays. An emptied block sequence becomes an indented
// "[]". The flow cut leaves a space before "]". The query "?sig=1" is not part of the file name,
// and "/abs/flowy-1.tgz" yields "flowy-1.tgz".
const char* kRewritten = R"(# Repository index, generated nightly.
apiVersion: v1
entries:
  # the web server chart
  nginx:
    - apiVersion: v2
      appVersion: "1.25"   # upstream release
      created: "2024-05-01T10:00:00.123456789Z"
      description: >
        A folded description
        over two lines.
      digest: sha256:{A}
      name: nginx
      urls:
        - "http://proxy.test/helm/stable/charts/aaaa/nginx-1.0.0.tgz"
      version: 1.0.0
    # withheld: too new
    - digest: "SHA256:{UC}"
      urls:
      - "http://proxy.test/helm/stable/charts/cccc/nginx-1.1.0.tgz"
      - "oci://proxy.test/upstream/ghcr/acme/nginx"
      - oci://quay.io/acme/nginx
      version: 1.1.0
  fresh:
  # every release withheld
    []
  flowy: [{digest: {A}, urls: ["http://proxy.test/helm/stable/charts/aaaa/flowy-1.tgz"], version: "1"} ]
  folded:
    - digest: {C}
      urls:
        - "http://proxy.test/helm/stable/charts/cccc/folded-3.tgz"
      version: "3"
generated: "2024-05-02T00:00:00Z"   # kept as is
)";

// Each case runs once with LF endings and once with CRLF endings, which checks that the rewrite
// keeps the exact bytes around each patch.
TEST(HelmIndexRewrite, PatchesOnlyURLsAndCutReleases) {
  for (bool windows : {false, true}) {
    SCOPED_TRACE(windows ? "CRLF" : "LF");
    std::string in = fill(kIndex), want = fill(kRewritten);
    if (windows) {
      in = crlf(in);
      want = crlf(want);
    }
    std::vector<std::string> malformed;
    // The repository URL carries a path, which is the base for the relative chart URLs.
    auto out = rewriteHelmIndex(in, "https://charts.example.com/stable", hooks(&malformed));
    // ASSERT stops this iteration on failure, so the dereferences below never touch a failed
    // result.
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->body, want);
    // Lists name@digest in document order, only for releases that survive. Digests are normalised
    // here: nginx 1.1.0 appears as C, not in upper case. The withheld releases and the non-mapping
    // release of "folded" are absent.
    EXPECT_EQ(out->kept, (std::vector<std::string>{"nginx@" + A, "nginx@" + C, "flowy@" + A, "folded@" + C}));
    // The only malformed release reported is the scalar item "not a mapping". It is named with the
    // "no digest or URLs" message that parseChartRelease also gives.
    EXPECT_EQ(malformed, (std::vector<std::string>{"folded: chart \"folded\" has no digest or URLs"}));

    // Byte equality alone would not show the output still parses. Reading it back confirms the
    // chart, version and URL structure a client would see.
    const tree got = readBack(out->body);
    const tree expected = {
        {"nginx",
         {{"1.0.0", {"http://proxy.test/helm/stable/charts/aaaa/nginx-1.0.0.tgz"}},
          {"1.1.0",
           {"http://proxy.test/helm/stable/charts/cccc/nginx-1.1.0.tgz", "oci://proxy.test/upstream/ghcr/acme/nginx",
            "oci://quay.io/acme/nginx"}}}},
        {"fresh", {}},
        {"flowy", {{"1", {"http://proxy.test/helm/stable/charts/aaaa/flowy-1.tgz"}}}},
        {"folded", {{"3", {"http://proxy.test/helm/stable/charts/cccc/folded-3.tgz"}}}},
    };
    // Every one of the four charts remains as a key, even "fresh", whose sequence is now empty.
    EXPECT_EQ(got, expected);
  }
}

// How a cut leaves the sequence around it, in both styles.
TEST(HelmIndexRewrite, CutsKeepTheSequenceValid) {
  // "new" releases are created in 2031 and withheld.
  const std::string fresh = "created: 2031-01-01T00:00:00Z";
  // The name labels the trace. "in" and "want" hold the {A}..{D} placeholders and are filled
  // before use.
  struct cut {
    const char* name;
    std::string in, want;
  };
  // Taken together, these show the cut rules. A removed flow item takes its separator with it:
  // "[X, Y]" becomes "[ Y]", "[X,]" becomes "[]", and cutting both becomes "[ ]". A comment after
  // a cut item stays on its line. An emptied block sequence becomes "[]" indented below its key.
  // Empty, null and empty-entry releases are dropped silently. Anchors and tags on a URL are kept.
  // Positions stay correct after multi-byte text.
  const std::vector<cut> cases = {
      {"flow, first", "entries:\n  x: [{digest: {A}, urls: [a.tgz], " + fresh + "}, {digest: {B}, urls: [b.tgz]}]\n",
       "entries:\n  x: [ {digest: {B}, urls: [\"http://proxy.test/helm/stable/charts/bbbb/b.tgz\"]}]\n"},
      {"flow, middle with comments",
       "entries:\n  x: [\n    {digest: {A}, urls: [a.tgz]},  # one\n    {digest: {B}, urls: [b.tgz], " + fresh +
           "},  # two\n    {digest: {C}, urls: [c.tgz]}  # three\n  ]\n",
       "entries:\n  x: [\n    {digest: {A}, urls: [\"http://proxy.test/helm/stable/charts/aaaa/a.tgz\"]},  # one\n"
       "      # two\n    {digest: {C}, urls: [\"http://proxy.test/helm/stable/charts/cccc/c.tgz\"]}  # three\n  ]\n"},
      {"flow, trailing comma", "entries: {x: [{digest: {A}, urls: [a.tgz], " + fresh + "},]}\n",
       "entries: {x: []}\n"},
      {"flow, all of them",
       "entries: {x: [{digest: {A}, urls: [a.tgz], " + fresh + "}, {digest: {B}, urls: [b.tgz], " + fresh + "}]}\n",
       "entries: {x: [ ]}\n"},
      {"block, zero-indented, all", "entries:\n  x:\n  - digest: {A}\n    urls: [a.tgz]\n    " + fresh + "\n  y: []\n",
       "entries:\n  x:\n    []\n  y: []\n"},
      {"block, no final line break", "entries:\n  x:\n    - digest: {A}\n      " + fresh + "\n      urls: [a.tgz]",
       "entries:\n  x:\n    []"},
      {"block, dash on its own line",
       "entries:\n  x:\n    -\n      digest: {A}\n      urls: [a.tgz]\n      " + fresh + "\n    - digest: {B}\n      urls: [b.tgz]\n",
       "entries:\n  x:\n    - digest: {B}\n      urls: [\"http://proxy.test/helm/stable/charts/bbbb/b.tgz\"]\n"},
      {"block, empty and null releases", "entries:\n  x:\n    -\n    - ~\n    - digest: {B}\n      urls: [b.tgz]\n",
       "entries:\n  x:\n    - digest: {B}\n      urls: [\"http://proxy.test/helm/stable/charts/bbbb/b.tgz\"]\n"},
      {"block, a release ending in an empty entry",
       "entries:\n  x:\n    - digest: {A}\n      urls:\n        -  # none\n    - digest: {B}\n      urls: [b.tgz]\n",
       "entries:\n  x:\n    - digest: {B}\n      urls: [\"http://proxy.test/helm/stable/charts/bbbb/b.tgz\"]\n"},
      {"anchored URL keeps its anchor", "entries:\n  x:\n    - digest: {A}\n      urls: [&u !!str a.tgz]\nother: *u\n",
       "entries:\n  x:\n    - digest: {A}\n      urls: [&u !!str \"http://proxy.test/helm/stable/charts/aaaa/a.tgz\"]\n"
       "other: *u\n"},
      {"non-ASCII text before the URL", "entries:\n  \xc3\xbc:\n    - {description: \"\xe2\x82\xac\xe2\x82\xac\", digest: {A}, urls: [\xc3\xa9.tgz]}\n",
       "entries:\n  \xc3\xbc:\n    - {description: \"\xe2\x82\xac\xe2\x82\xac\", digest: {A}, urls: "
       "[\"http://proxy.test/helm/stable/charts/aaaa/%C3%A9.tgz\"]}\n"},
  };
  // This is the same hook as above, except that the one non-ASCII file name is returned
  // percent-encoded. That shows the hook's text goes into the output as given. No malformed
  // collector is attached here.
  helmRewriteHooks h = hooks();
  h.chartURL = [](std::string_view digest, std::string_view file) {
    return "http://proxy.test/helm/stable/charts/" + std::string(digest.substr(0, 4)) + "/" +
           (file == "\xc3\xa9.tgz" ? std::string("%C3%A9.tgz") : std::string(file));
  };
  // The body read back is discarded. The call only adds a failure if the output no longer parses.
  for (const cut& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = fill(c.in);
    auto out = rewriteHelmIndex(in, "https://charts.example.com", h);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->body, fill(c.want));
    (void)readBack(out->body);
  }
}

// Each case is an index the rewrite rejects as a whole, not one it repairs.
TEST(HelmIndexRewrite, RefusesIndexesItCannotRewrite) {
  const std::string fresh = "created: 2031-01-01T00:00:00Z";
  struct bad {
    std::string in, error;
  };
  // Messages are matched by prefix, because parser errors append detail after "parsing Helm index:
  // ". An empty or comment-only document, a top-level sequence, a missing or non-mapping
  // "entries", and releases that are not a sequence each have their own message.
  const std::vector<bad> cases = {
      {"", "helm index must be a mapping"},
      {"# only a comment\n", "helm index must be a mapping"},
      {"- a\n", "helm index must be a mapping"},
      {"apiVersion: v1\n", "helm index has no entries mapping"},
      {"entries: [a]\n", "helm index has no entries mapping"},
      {"entries:\n  x: {digest: {A}}\n", "chart \"x\" releases must be a sequence"},
      {"entries:\n  x: scalar\n", "chart \"x\" releases must be a sequence"},
      {"entries:\n  x: [\n", "parsing Helm index: "},
      {"\xff\xfe" "e\0n\0", "parsing Helm index: "},
      // An alias into a cut release would dangle.
      {"entries:\n  x:\n    - &r {digest: {A}, urls: [a.tgz], " + fresh + "}\n  y:\n    - *r\n",
       "helm index refers to a withheld release through alias \"r\""},
  };
  // The hooks come without a collector, so release-level problems are not what fails these cases.
  for (const bad& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = rewriteHelmIndex(fill(c.in), "https://charts.example.com", hooks());
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Message().starts_with(c.error)) << out.error().Message();
  }
}

// Calls parseChartRelease directly on a hand-built release, so each URL form is checked apart from
// the YAML.
TEST(HelmIndexRelease, URLsAndDigests) {
  struct row {
    std::string url;
    std::string want;  // resolved URL, or the error
    std::string file;
  };
  const std::string repo = "https://charts.example.com/stable";
  // A relative URL resolves under the repository path ("stable/"), and a leading slash resolves
  // against the host. The query stays in the URL but not in the file name, and a trailing slash
  // still yields the file. ".TGZ" in upper case is refused. An "OCI" scheme in upper case is
  // accepted. An OCI reference with no path, no host, user info, a query, a fragment or ".." is
  // refused.
  const std::vector<row> rows = {
      {"charts/x-1.0.0.tgz", "https://charts.example.com/stable/charts/x-1.0.0.tgz", "x-1.0.0.tgz"},
      {"/x-1.0.0.tgz", "https://charts.example.com/x-1.0.0.tgz", "x-1.0.0.tgz"},
      {"http://other.example/a/x-1.0.0.tgz?token=1", "http://other.example/a/x-1.0.0.tgz?token=1", "x-1.0.0.tgz"},
      {"https://h/x-1.0.0.tgz/", "https://h/x-1.0.0.tgz/", "x-1.0.0.tgz"},
      {"https://h/x-1.0.0.TGZ", "chart \"x\" URL must point to a .tgz file", ""},
      {"https://h/", "chart \"x\" URL must point to a .tgz file", ""},
      {"ftp://h/x.tgz", "chart \"x\" URL must be HTTP(S) or OCI", ""},
      {"oci://ghcr.io/acme/x", "oci://ghcr.io/acme/x", ""},
      {"OCI://ghcr.io/acme/x", "OCI://ghcr.io/acme/x", ""},
      {"oci://ghcr.io/", "chart \"x\" has invalid OCI reference", ""},
      {"oci://:5000/x", "chart \"x\" has invalid OCI reference", ""},
      {"oci://u@ghcr.io/x", "chart \"x\" has invalid OCI reference", ""},
      {"oci://ghcr.io/x?", "chart \"x\" has invalid OCI reference", ""},
      {"oci://ghcr.io/x#f", "chart \"x\" has invalid OCI reference", ""},
      {"oci://ghcr.io/a/../x", "chart \"x\" has invalid OCI reference", ""},
  };
  // Each release carries one digest and one URL, so each row yields at most one download.
  for (const row& r : rows) {
    SCOPED_TRACE(r.url);
    helmIndexRelease rel;
    rel.mapping = true;
    rel.digest = "sha256:" + A;
    rel.urlsSequence = true;
    rel.urls.push_back({true, r.url, 0, 0});
    auto got = parseChartRelease("x", repo, rel);
    if (!got) {
      EXPECT_EQ(got.error().Message(), r.want);
      continue;
    }
    ASSERT_EQ(got->downloads.size(), 1u);
    EXPECT_EQ(got->downloads[0].url, r.want);
    EXPECT_EQ(got->downloads[0].filename, r.file);
    // A download counts as OCI exactly when it has no file name, which the rows express as an
    // empty "file".
    EXPECT_EQ(got->downloads[0].oci, r.file.empty());
  }

  // A bare digest, one with a "sha256:" prefix, or one in upper case normalises to lower-case hex.
  // Another algorithm, 63 digits, non-hex characters or an empty string give nullopt.
  const std::vector<std::pair<std::string, std::optional<std::string>>> digests = {
      {A, A}, {"sha256:" + A, A}, {"SHA256:" + std::string(64, 'A'), A}, {"sha512:" + A, std::nullopt},
      {A.substr(1), std::nullopt}, {std::string(64, 'g'), std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [in, want] : digests) EXPECT_EQ(normalizeHelmDigest(in), want) << in;

  helmIndexRelease rel;
  rel.mapping = true;
  rel.digest = A;
  rel.urlsSequence = true;
  rel.urls.push_back({true, "x.tgz", 0, 0});
  // An empty created time gives the zero time and is not an error.
  rel.created = "";
  EXPECT_EQ(parseChartRelease("x", repo, rel)->created, base::Time{});
  // The offset is folded into UTC: 03:04:05.5 at +01:00 is 02:04:05.5Z, and the fraction is kept.
  rel.created = "2024-01-02T03:04:05.5+01:00";
  EXPECT_EQ(parseChartRelease("x", repo, rel)->created, *base::ParseRFC3339("2024-01-02T02:04:05.5Z"));
  // A date without a time is not RFC 3339, so the release fails to parse.
  rel.created = "2024-01-02";
  EXPECT_FALSE(parseChartRelease("x", repo, rel));
  // Without URLs the release is refused even though its digest is valid.
  rel.created.reset();
  rel.urls.clear();
  EXPECT_EQ(parseChartRelease("x", repo, rel).error().Message(), "chart \"x\" has no digest or URLs");
}

}  // namespace
}  // namespace tarnwick::handler
