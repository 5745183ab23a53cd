/*
 * Tests for the npm metadata layer: Rewrite turns a registry document into the one the proxy
 * serves, pointing tarball and attestation links at the proxy, withholding versions by cooldown
 * and denylist, merging pushed versions, and optionally streaming to a sink; Version resolves one
 * version or tag the same way; Abbreviated and the link helpers are checked on their own. The
 * fixtures share one packument, the options() base with a fixed Now, the CutoffCooldown policy
 * that records each query, and member(), which cuts a top-level object out of compact output so
 * one table can be compared on its own.
 */
#include "handlers/npm/metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/time.h"

namespace tarnwick::npm {
namespace {

// Base URL of the proxy; each rewritten link below starts with it followed by "/npm/".
constexpr std::string_view kProxy = "https://proxy.example";
// Upstream tarball directory of @scope/pkg, used to build the exact strings linksRewritten
// searches for.
constexpr std::string_view kUp = "https://registry.npmjs.org/@scope/pkg/-/";

// A packument shaped like the registry's: odd spacing inside members,
// invalid UTF-8 and HTML in text, a dist whose attestations come before its
// tarball, an upstream file name that does not carry the version, a version
// without dist, and a time entry that is not a date.
std::string packument() {
  // The 0xff byte is appended outside the raw literal so it stays one invalid byte; the no-policy
  // test expects it, and the HTML, back unchanged.
  return std::string(R"({"_id":"@scope/pkg","name":"@scope/pkg","description":"bad )") + "\xff" +
         R"( utf8 <b>&",)"
         R"("dist-tags":{ "latest" : "2.0.0", "next":"2.0.0" },)"
         R"("versions":{"1.0.0":{ "name" : "@scope/pkg", "version":"1.0.0",)"
         "\n   "
         R"("dist" : { "tarball":"https://registry.npmjs.org/@scope/pkg/-/pkg-1.0.0.tgz", "integrity" : "sha512-aaa" } },)"
         R"("1.5.0-rc.1":{"version":"1.5.0-rc.1","dist":{"attestations":{"url":"https://registry.npmjs.org/-/npm/v1/attestations/@scope%2fpkg@1.5.0-rc.1","provenance":{"predicateType":"x"}},"tarball":"https://registry.npmjs.org/@scope/pkg/-/download.tgz"}},)"
         R"("2.0.0":{"version":"2.0.0","dist":{"tarball":"https://registry.npmjs.org/@scope/pkg/-/pkg-2.0.0.tgz"},"other":{"tarball":"x"}},)"
         R"("3.0.0-beta":{"version":"3.0.0-beta"}},)"
         R"("time":{"created":"2020-01-01T00:00:00.000Z","1.0.0":"2020-01-01T00:00:00.000Z","1.5.0-rc.1":"2024-05-01T00:00:00.5Z",)"
         R"("2.0.0":"2024-06-01T00:00:00Z","3.0.0-beta":"not a date","modified":"2024-06-01T00:00:00Z"},)"
         R"("readme":"# pkg\n"})";
}

// The same document as the proxy should serve it without any policy.
std::string linksRewritten(std::string doc) {
  // Replaces only the first occurrence; a missing pattern fails the test and leaves doc as it was
  // for that pair.
  auto replace = [&](std::string_view from, std::string_view to) {
    size_t at = doc.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    doc.replace(at, from.size(), to);
  };
  // The scoped name goes into the proxy path with its slash written as %2F, keeping the @.
  replace(std::string(kUp) + "pkg-1.0.0.tgz", "https://proxy.example/npm/@scope%2Fpkg/-/pkg-1.0.0.tgz");
  // Upstream writes the escape as lower-case %2f; the proxy writes %2F.
  replace("https://registry.npmjs.org/-/npm/v1/attestations/@scope%2fpkg@1.5.0-rc.1",
          "https://proxy.example/npm/-/npm/v1/attestations/@scope%2Fpkg@1.5.0-rc.1");
  // The upstream file name carries no version, so the proxy file name is built from the version
  // key instead: pkg-1.5.0-rc.1.tgz.
  replace(std::string(kUp) + "download.tgz", "https://proxy.example/npm/@scope%2Fpkg/-/pkg-1.5.0-rc.1.tgz");
  // 2.0.0's "other" member also has a tarball field, but only the one under dist is rewritten, so
  // it is not replaced here.
  replace(std::string(kUp) + "pkg-2.0.0.tgz", "https://proxy.example/npm/@scope%2Fpkg/-/pkg-2.0.0.tgz");
  return doc;
}

// A cooldown that withholds what was published after a cut-off.
class CutoffCooldown : public CooldownPolicy {
 public:
  // The cutoff must parse; the optional is dereferenced without a check.
  explicit CutoffCooldown(std::string_view cutoff, bool enabled = true)
      : cutoff_(*base::ParseRFC3339(cutoff)), enabled_(enabled) {}
  bool Enabled() const override { return enabled_; }
  cooldown::Decision Evaluate(std::string_view eco, std::string_view key, base::Time published,
                              base::Time now) const override {
    // Records the ecosystem and key of every query so a test can check how the rewrite names the
    // package.
    asked.emplace_back(fmt::format("{} {}", eco, key));
    cooldown::Decision d;
    // Allowed means published at or before the cutoff, and now is ignored; with cutoff 2024-05-15,
    // 1.5.0-rc.1 (2024-05-01) is allowed and 2.0.0 (2024-06-01) is withheld.
    d.Allowed = published <= cutoff_;
    return d;
  }
  // Mutable because Evaluate is const.
  mutable std::vector<std::string> asked;

 private:
  base::Time cutoff_;
  bool enabled_;
};

RewriteOptions options() {
  RewriteOptions o;
  o.ProxyURL = kProxy;
  // One day after the newest publication time in the packument.
  o.Now = *base::ParseRFC3339("2024-06-02T00:00:00Z");
  return o;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The member of the top-level object as written in the output.
std::string member(const std::string& doc, std::string_view key) {
  // The pattern has no space before the colon, so it only matches compact output, and the first
  // match wins, so the key must not occur earlier in a nested member.
  std::string pattern = fmt::format("\"{}\":", key);
  size_t at = doc.find(pattern);
  if (at == std::string::npos) return "";
  size_t start = at + pattern.size();
  // Braces are counted from just after the colon, so the value must be an object; braces inside
  // strings are counted too.
  int depth = 0;
  for (size_t i = start; i < doc.size(); ++i) {
    if (doc[i] == '{') ++depth;
    // depth is decremented only on a closing brace, because && short-circuits; the substring ends
    // at the brace that closes the value.
    if (doc[i] == '}' && --depth == 0) return doc.substr(start, i + 1 - start);
  }
  return "";
}

// With no cooldown or denylist, every version is kept, even 3.0.0-beta with no dist, and the
// callback fires once with 3, one per version whose dist has a tarball.
TEST(Rewrite, WithoutPolicyOnlyLinksChange) {
  RewriteOptions o = options();
  std::vector<int> counted;
  o.OnTarballsRewritten = [&](int n) { counted.push_back(n); };
  auto r = Rewrite("@scope/pkg", packument(), o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Document, linksRewritten(packument()));
  EXPECT_EQ(sorted(r->Kept), (std::vector<std::string>{"1.0.0", "1.5.0-rc.1", "2.0.0", "3.0.0-beta"}));
  EXPECT_EQ(counted, std::vector<int>{3});
}

// Whitespace is removed around top-level members and between version entries, the outer space and
// newline included, while each version object and the time value keep their inner spacing; the
// tarball link is replaced where it stands.
TEST(Rewrite, CompactsOnlyBetweenTopLevelMembersAndVersions) {
  std::string in =
      " {\n  \"name\" : \"p\" ,\n  \"versions\" : {\n    \"1.0.0\" : { \"dist\" : {\"tarball\" : \"https://r/p/-/p-1.0.0.tgz\"} }\n  } ,"
      "\n  \"time\" : { \"1.0.0\" :  \"2020-01-01T00:00:00Z\" } }\n";
  auto r = Rewrite("p", in, options());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Document,
            "{\"name\":\"p\",\"versions\":{\"1.0.0\":{ \"dist\" : {\"tarball\" : "
            "\"https://proxy.example/npm/p/-/p-1.0.0.tgz\"} }},\"time\":{ \"1.0.0\" :  \"2020-01-01T00:00:00Z\" }}");
}

TEST(Rewrite, RepeatedTopLevelKeysKeepTheirLastOccurrence) {
  std::string in =
      R"({"versions":{"9.9.9":{}},"name":"p","dist-tags":{"latest":"9.9.9"},"ver\u0073ions":{"1.0.0":{}},)"
      R"("time":{"9.9.9":"2020-01-01T00:00:00Z"},"dist-tags":{"latest":"1.0.0"},"time":{"1.0.0":"2020-01-01T00:00:00Z"}})";
  auto r = Rewrite("p", in, options());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Document,
            R"({"name":"p","ver\u0073ions":{"1.0.0":{}},"dist-tags":{"latest":"1.0.0"},"time":{"1.0.0":"2020-01-01T00:00:00Z"}})");
  EXPECT_EQ(r->Kept, std::vector<std::string>{"1.0.0"});
}

// When the cooldown withholds versions, latest moves to the newest remaining dated version,
// pre-releases allowed; a changed tag table is written compactly, and an unchanged one keeps its
// raw text.
TEST(Rewrite, CooldownWithholdsVersionsAndRepointsLatest) {
  struct Case {
    std::string_view name, cutoff;
    bool enabled;
    std::vector<std::string> kept;
    std::string tags;
    std::vector<std::string> filtered;
  };
  // The dist-tags text exactly as in the packument, spacing included, expected whenever no tag
  // changes.
  const std::string rawTags = R"({ "latest" : "2.0.0", "next":"2.0.0" })";
  for (const Case& c : std::initializer_list<Case>{
           // latest goes to the most recently published remaining version,
           // a pre-release included; other tags keep naming the withheld one
           {"withholds latest", "2024-05-15T00:00:00Z", true, {"1.0.0", "1.5.0-rc.1", "3.0.0-beta"},
            R"({"latest":"1.5.0-rc.1","next":"2.0.0"})", {"2.0.0 2024-06-01T00:00:00Z"}},
           // nothing left with a time: latest keeps naming what it named
           {"withholds all dated", "2019-01-01T00:00:00Z", true, {"3.0.0-beta"}, rawTags,
            {"1.0.0 2020-01-01T00:00:00.000Z", "1.5.0-rc.1 2024-05-01T00:00:00.5Z", "2.0.0 2024-06-01T00:00:00Z"}},
           {"disabled", "2019-01-01T00:00:00Z", false, {"1.0.0", "1.5.0-rc.1", "2.0.0", "3.0.0-beta"}, rawTags, {}},
       }) {
    CutoffCooldown cd(c.cutoff, c.enabled);
    RewriteOptions o = options();
    o.Cooldown = &cd;
    std::vector<std::string> filtered;
    // Receives each withheld version with its time string as written, e.g.
    // "2024-05-01T00:00:00.5Z", not a reformatted date.
    o.OnCooldownFiltered = [&](std::string_view v, std::string_view t) { filtered.push_back(fmt::format("{} {}", v, t)); };
    auto r = Rewrite("@scope/pkg", packument(), o);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(sorted(r->Kept), c.kept) << c.name;
    EXPECT_EQ(member(r->Document, "dist-tags"), c.tags) << c.name;
    EXPECT_EQ(sorted(filtered), c.filtered) << c.name;
    std::string versions = member(r->Document, "versions"), time = member(r->Document, "time");
    // Each dated version must appear in both versions and time exactly when it is kept.
    for (const std::string& gone : {"1.0.0", "1.5.0-rc.1", "2.0.0"}) {
      bool kept = std::find(c.kept.begin(), c.kept.end(), gone) != c.kept.end();
      EXPECT_EQ(versions.find("\"" + gone + "\":") != std::string::npos, kept) << c.name << " " << gone;
      EXPECT_EQ(time.find("\"" + gone + "\":") != std::string::npos, kept) << c.name << " " << gone;
    }
    // Non-version time entries such as created survive any filtering.
    EXPECT_NE(time.find(R"("created":"2020-01-01T00:00:00.000Z")"), std::string::npos) << c.name;
    // The key is "npm pkg:npm/%40scope/pkg": the @ of the scope is percent-encoded in the query
    // while the slash stays.
    if (c.enabled) { EXPECT_EQ(cd.asked.front(), "npm pkg:npm/%40scope/pkg") << c.name; }
  }
}

// Unlike the cooldown, the denylist moves latest only to a stable version, removes it when none is
// left, and drops every other tag naming a denied version.
TEST(Rewrite, DenylistDropsVersionsAndTheTagsNamingThem) {
  struct Case {
    std::string_view name;
    std::string doc;
    std::set<std::string, std::less<>> denied;
    std::string_view cutoff;  // empty: no cooldown
    std::string versions, tags, time;
  };
  // Lists 0.0.1 only in time, so a denied version that has no versions entry can be tested.
  const std::string small =
      R"({"dist-tags":{"latest":"1.0.0","beta":"2.0.0-rc.1"},"versions":{"1.0.0":{},"2.0.0-rc.1":{}},)"
      R"("time":{"0.0.1":"2019-01-01T00:00:00Z","1.0.0":"2020-01-01T00:00:00Z","2.0.0-rc.1":"2021-01-01T00:00:00Z"}})";
  for (const Case& c : std::initializer_list<Case>{
           // latest goes to the newest stable version; the other tag on the
           // denied version goes away
           {"latest denied", packument(), {"2.0.0"}, "", "", R"({"latest":"1.0.0"})", ""},
           // only pre-releases left: no latest at all
           {"no stable left", small, {"1.0.0"}, "", R"({"2.0.0-rc.1":{}})", R"({"beta":"2.0.0-rc.1"})",
            R"({"0.0.1":"2019-01-01T00:00:00Z","2.0.0-rc.1":"2021-01-01T00:00:00Z"})"},
           // a denied version the document does not list loses only its time entry
           {"unlisted", small, {"0.0.1"}, "", R"({"1.0.0":{},"2.0.0-rc.1":{}})",
            R"({"latest":"1.0.0","beta":"2.0.0-rc.1"})",
            R"({"1.0.0":"2020-01-01T00:00:00Z","2.0.0-rc.1":"2021-01-01T00:00:00Z"})"},
           // a rebuilt table is written sorted and re-encoded, other values included
           {"re-encoded", R"({"dist-tags":{"x":"<a>","latest":"2.0.0","n":1.50,"o":{ "b":1, "a":[ 1e2 ]}},"versions":{"1.0.0":{},"2.0.0":{}}})",
            {"2.0.0"}, "", R"({"1.0.0":{}})", R"({"latest":"1.0.0","n":1.5,"o":{"a":[100],"b":1},"x":"\u003ca\u003e"})", ""},
           // the cooldown re-points latest to 1.5.0-rc.1, which is denied: the
           // denylist removes it and re-points once more
           {"after cooldown", packument(), {"1.5.0-rc.1"}, "2024-05-15T00:00:00Z", "",
            R"({"latest":"1.0.0","next":"2.0.0"})", ""},
       }) {
    std::optional<CutoffCooldown> cd;
    RewriteOptions o = options();
    // The optional keeps the policy alive for the whole Rewrite call; a case with an empty cutoff
    // leaves Cooldown unset.
    if (!c.cutoff.empty()) o.Cooldown = &cd.emplace(c.cutoff);
    o.DeniedVersions = c.denied;
    auto r = Rewrite("@scope/pkg", c.doc, o);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    // An empty expected string means that table is not checked for the case.
    if (!c.versions.empty()) { EXPECT_EQ(member(r->Document, "versions"), c.versions) << c.name; }
    EXPECT_EQ(member(r->Document, "dist-tags"), c.tags) << c.name;
    if (!c.time.empty()) { EXPECT_EQ(member(r->Document, "time"), c.time) << c.name; }
    for (const std::string& d : c.denied) {
      EXPECT_EQ(std::find(r->Kept.begin(), r->Kept.end(), d), r->Kept.end()) << c.name;
    }
  }
}

// A pushed 2.0.0 replaces the upstream entry: the upstream tarball disappears, pushed versions
// follow all upstream ones in the order given, and their time entries move to the end of time.
TEST(Rewrite, PushedVersionsReplaceUpstreamOnesAndComeLast) {
  RewriteOptions o = options();
  // Each entry is version, version document and publication time; the document is copied as given,
  // so the tarball "local" is not rewritten and the < in its value stays raw.
  o.Local = {{"2.0.0", R"({"version":"2.0.0","dist":{"tarball":"local"}})", "2024-07-01T00:00:00Z"},
             {"4.0.0<", R"({"version":"4.0.0<"})", "2024-07-02T00:00:00Z"}};
  auto r = Rewrite("@scope/pkg", packument(), o);
  ASSERT_TRUE(r) << r.error().Message();
  std::string versions = member(r->Document, "versions");
  EXPECT_EQ(versions.find("pkg-2.0.0.tgz"), std::string::npos);
  EXPECT_TRUE(versions.ends_with(
      R"(,"2.0.0":{"version":"2.0.0","dist":{"tarball":"local"}},"4.0.0\u003c":{"version":"4.0.0<"}})"))
      << versions;
  EXPECT_EQ(member(r->Document, "time"),
            R"({"created":"2020-01-01T00:00:00.000Z","1.0.0":"2020-01-01T00:00:00.000Z","1.5.0-rc.1":"2024-05-01T00:00:00.5Z",)"
            R"("3.0.0-beta":"not a date","modified":"2024-06-01T00:00:00Z","2.0.0":"2024-07-01T00:00:00Z","4.0.0\u003c":"2024-07-02T00:00:00Z"})");
  EXPECT_EQ(sorted(r->Kept), (std::vector<std::string>{"1.0.0", "1.5.0-rc.1", "2.0.0", "3.0.0-beta", "4.0.0<"}));
  // The replaced version is reported as kept once, not once per source.
  EXPECT_EQ(std::count(r->Kept.begin(), r->Kept.end(), "2.0.0"), 1);
}

TEST(Rewrite, TimeAndTagsThatDoNotDecodeAreCopiedAndDisableTheirFilters) {
  CutoffCooldown cd("2019-01-01T00:00:00Z");
  RewriteOptions o = options();
  o.Cooldown = &cd;
  o.DeniedVersions = {"2.0.0"};
  std::string in = R"({"dist-tags":["2.0.0"],"versions":{"1.0.0":{},"2.0.0":{}},"time":"2020-01-01T00:00:00Z"})";
  auto r = Rewrite("p", in, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Document, R"({"dist-tags":["2.0.0"],"versions":{"1.0.0":{}},"time":"2020-01-01T00:00:00Z"})");
  EXPECT_TRUE(cd.asked.empty());
}

// A document with a top-level version and no versions table is handled as one version: its outer
// spaces stay and its tarball is rewritten. Without a versions object a document is copied as it
// is, unless a denylist is set, which turns that into an error.
TEST(Rewrite, VersionDocumentsAndDocumentsWithoutVersions) {
  const std::string versionDoc =
      R"( {"name":"p","version":"1.2.3","dist":{"tarball":"https://r/p/-/download.tgz","integrity":"x"}} )";
  struct Case {
    std::string_view name;
    std::string doc;
    std::set<std::string, std::less<>> denied;
    std::string want, err;
    std::vector<std::string> kept;
  };
  const std::string unpublished = R"({"name":"p","time":{"unpublished":{"time":"2020-01-01T00:00:00Z"}}})";
  for (const Case& c : std::initializer_list<Case>{
           {"version doc", versionDoc, {"9.9.9"},
            R"( {"name":"p","version":"1.2.3","dist":{"tarball":"https://proxy.example/npm/p/-/p-1.2.3.tgz","integrity":"x"}} )",
            "", {"1.2.3"}},
           {"denied version doc", versionDoc, {"1.2.3"}, "", "package version blocked by denylist", {}},
           {"unpublished", unpublished, {}, unpublished, "", {}},
           {"unpublished with denylist", unpublished, {"1.0.0"}, "", "npm metadata has no versions object", {}},
           {"versions not an object", R"({"versions":[]})", {}, R"({"versions":[]})", "", {}},
           {"not JSON", R"({"versions":{},})", {}, "", "npm metadata is not valid JSON", {}},
           {"not an object", R"(["versions"])", {}, "", "JSON value is not an object", {}},
           {"empty", "", {}, "", "npm metadata is not valid JSON", {}},
       }) {
    RewriteOptions o = options();
    o.DeniedVersions = c.denied;
    int counted = 0;
    // Summed over calls, so it must match the number of kept versions: 1 for a version document, 0
    // otherwise.
    o.OnTarballsRewritten = [&](int n) { counted += n; };
    auto r = Rewrite("p", c.doc, o);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->Document, c.want) << c.name;
    EXPECT_EQ(r->Kept, c.kept) << c.name;
    EXPECT_EQ(counted, static_cast<int>(c.kept.size())) << c.name;
  }
  // Built in an immediately invoked lambda so the error can be matched by identity with base::Is
  // as well as by message.
  auto denied = Rewrite("p", versionDoc, [] {
    RewriteOptions o = options();
    o.DeniedVersions = {"1.2.3"};
    return o;
  }());
  EXPECT_TRUE(base::Is(denied.error(), ErrVersionBlocked));
}

// Thousands of versions, each with its own spacing: every version object
// must come out with only its tarball link changed. (input, wanted output)
std::pair<std::string, std::string> manyVersions(int count) {
  std::string in = R"({"name":"big","versions":{)";
  std::string want = R"({"name":"big","versions":{)";
  for (int i = 0; i < count; ++i) {
    std::string pad(static_cast<size_t>(i % 7), ' ');
    std::string v = fmt::format("1.{}.0", i);
    // A comma goes before every entry but the first, and the shasum is the index i.
    std::string head = fmt::format(R"({}"{}":{{{}"version":"{}","deps":{{"a":"^1"}},"dist":{{"shasum":"{}",)", i ? "," : "",
                                   v, pad, v, i);
    in += head + fmt::format(R"("tarball":"https://r/big/-/big-{}.tgz"}}}})", v);
    want += head + fmt::format(R"("tarball":"https://proxy.example/npm/big/-/big-{}.tgz"}}}})", v);
  }
  in += R"(},"time":{"modified":"2024-01-01T00:00:00Z"}})";
  want += R"(},"time":{"modified":"2024-01-01T00:00:00Z"}})";
  return {in, want};
}

TEST(Rewrite, VersionObjectsSurviveByteForByteAtScale) {
  auto [in, want] = manyVersions(3000);
  auto r = Rewrite("big", in, options());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Document, want);
  EXPECT_EQ(r->Kept.size(), 3000u);
}

// 12000 versions make the output span more than one piece; with a sink set, Document stays empty.
TEST(Rewrite, ASinkReceivesTheSameDocumentInPieces) {
  auto [in, want] = manyVersions(12000);  // more than one piece
  RewriteOptions o = options();
  std::vector<std::string> pieces;
  // Every other piece is taken, its buffer swapped for an empty one, as a
  // compressing sink does; the rest are copied.
  o.Sink = [&](std::string& piece) -> base::Status {
    // Alternating between taking the buffer and copying it means the joined pieces equal the whole
    // document only if each piece is complete when handed over, whether the buffer comes back
    // emptied or as it was.
    if (pieces.size() % 2 == 0) {
      pieces.emplace_back().swap(piece);
    } else {
      pieces.emplace_back(piece);
    }
    return base::Ok();
  };
  auto r = Rewrite("big", in, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Document.empty());
  EXPECT_EQ(r->Kept.size(), 12000u);
  EXPECT_GE(pieces.size(), 2u);
  std::string joined;
  for (const std::string& p : pieces) joined += p;
  EXPECT_EQ(joined, want);

  // A sink that fails ends the rewrite with its error.
  o.Sink = [](std::string&) -> base::Status { return base::Fail("disk full"); };
  auto failed = Rewrite("big", in, o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk full");
}

// The cooldown withholds 2.0.0 and the denylist removes 1.0.0. A withheld version, or a tag still
// naming it, is not found, while a denied one gets the blocked error; latest resolves to its
// re-pointed target.
TEST(Version, ResolvesTagsAfterFilteringAndRefusesWhatIsGone) {
  CutoffCooldown cd("2024-05-15T00:00:00Z");
  RewriteOptions o = options();
  o.Cooldown = &cd;
  o.DeniedVersions = {"1.0.0"};
  struct Case {
    std::string_view request, want, err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"latest", R"("version":"1.5.0-rc.1")", ""},
           {"1.5.0-rc.1", R"("version":"1.5.0-rc.1")", ""},
           {"3.0.0-beta", R"({"version":"3.0.0-beta"})", ""},
           {"2.0.0", "", "version not found"},
           {"next", "", "version not found"},
           {"1.0.0", "", "package version blocked by denylist"},
           {"9.9.9", "", "version not found"},
       }) {
    auto v = Version("@scope/pkg", c.request, packument(), o);
    if (!c.err.empty()) {
      ASSERT_FALSE(v) << c.request;
      EXPECT_EQ(v.error().Message(), c.err) << c.request;
      continue;
    }
    ASSERT_TRUE(v) << c.request << ": " << v.error().Message();
    EXPECT_NE(v->find(c.want), std::string::npos) << *v;
  }
  auto rc = Version("@scope/pkg", "latest", packument(), o);
  ASSERT_TRUE(rc);
  // The resolved version document has its attestation and tarball links rewritten just as in
  // Rewrite's output.
  EXPECT_EQ(*rc,
            R"({"version":"1.5.0-rc.1","dist":{"attestations":{"url":"https://proxy.example/npm/-/npm/v1/attestations/@scope%2Fpkg@1.5.0-rc.1","provenance":{"predicateType":"x"}},"tarball":"https://proxy.example/npm/@scope%2Fpkg/-/pkg-1.5.0-rc.1.tgz"}})");
  // a tag wins over a version of the same text
  auto tagged = Version("p", "1.0.0", R"({"dist-tags":{"1.0.0":"2.0.0"},"versions":{"1.0.0":{"a":1},"2.0.0":{"a":2}}})",
                        options());
  ASSERT_TRUE(tagged);
  EXPECT_EQ(*tagged, R"({"a":2})");
}

// Abbreviated holds only for a JSON object with a top-level modified member and no time member; an
// escaped key counts once decoded, and invalid JSON or a non-object gives false.
TEST(Abbreviated, NeedsModifiedWithoutTime) {
  struct Case {
    std::string_view doc;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"name":"p","modified":"x","versions":{}})", true},
           {R"({"modified":"x","time":{}})", false},
           {R"({"name":"p"})", false},
           {R"(["modified"])", false},
           {R"({"modified":"x",})", false},
           {R"({"m\u006fdified":"x"})", true},
       }) {
    EXPECT_EQ(Abbreviated(c.doc), c.want) << c.doc;
  }
}

// The proxy file name always comes from the version argument and the unscoped name: a bare file
// name, download.tgz, a different path, or even a mismatched pkg-1.2.4.tgz all give pkg-1.2.3.tgz.
TEST(Links, TarballAndAttestationURLs) {
  struct Case {
    std::string_view name, version, upstream, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"@scope/pkg", "1.2.3", "https://r/@scope/pkg/-/pkg-1.2.3.tgz", "https://proxy.example/npm/@scope%2Fpkg/-/pkg-1.2.3.tgz"},
           {"pkg", "1.2.3", "https://r/pkg/-/pkg-1.2.3.tgz", "https://proxy.example/npm/pkg/-/pkg-1.2.3.tgz"},
           {"pkg", "1.2.3", "https://r/pkg/-/download.tgz", "https://proxy.example/npm/pkg/-/pkg-1.2.3.tgz"},
           {"pkg", "1.2.3", "pkg-1.2.3.tgz", "https://proxy.example/npm/pkg/-/pkg-1.2.3.tgz"},
           {"pkg", "1.0.0-beta.1", "https://r/x/pkg-1.0.0-beta.1.tgz", "https://proxy.example/npm/pkg/-/pkg-1.0.0-beta.1.tgz"},
           {"pkg", "1.2.3", "https://r/pkg/-/pkg-1.2.4.tgz", "https://proxy.example/npm/pkg/-/pkg-1.2.3.tgz"},
       }) {
    EXPECT_EQ(TarballURL(kProxy, c.name, c.version, c.upstream), c.want) << c.upstream;
  }
  // Slashes in both name and version become %2F, while @ and + are kept.
  EXPECT_EQ(AttestationsURL(kProxy, "@a/b", "1.0.0+x/y"),
            "https://proxy.example/npm/-/npm/v1/attestations/@a%2Fb@1.0.0+x%2Fy");

  struct FileCase {
    std::string_view name, file, want;
  };
  // Only "<unscoped name>-<version>.tgz" yields a version; another name prefix, an empty version
  // or any other ending gives an empty string.
  for (const FileCase& c : std::initializer_list<FileCase>{
           {"@scope/pkg", "pkg-1.2.3.tgz", "1.2.3"},
           {"pkg", "pkg-1.0.0-beta.1.tgz", "1.0.0-beta.1"},
           {"pkg", "other-1.0.0.tgz", ""},
           {"@a/b", "b-.tgz", ""},
           {"b", "b-1.0.0.tar", ""},
           {"b", "b-1.0.0", ""},
       }) {
    EXPECT_EQ(VersionFromFilename(c.name, c.file), c.want) << c.name << " " << c.file;
  }
}

}  // namespace
}  // namespace tarnwick::npm
