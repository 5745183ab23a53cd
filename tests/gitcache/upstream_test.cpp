/*
 * Tests listUpstreamRefs, which asks an upstream smart-HTTP git server for its branch and tag ids
 * and the branch HEAD names. One test runs it against a real git forge in both protocol modes and
 * checks the requests it sends. The others script replies with testsupport::Upstream to cover
 * advertisement parsing, HTTP status handling, protocol v2 ls-refs answers, and a memory bound on
 * an endless reply. pkt builds pkt-lines for the scripts, and forgeRefs reads the expected ref map
 * from a bare repository.
 */
#include "gitcache/upstream.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <ranges>

#include "gitcache/cache_fixture.h"
#include "support/sanitizers.h"
#include "support/upstream.h"

namespace tarnwick::gitcache::testing {
namespace {

using namespace std::string_literals;

// The 4-hex-digit prefix counts itself: "version 2\n" is 10 bytes, plus 4 gives 14, written
// "000e".
std::string pkt(std::string_view payload) { return fmt::format("{:04x}", payload.size() + 4) + std::string(payload); }

// Maps each ref under refs/heads/ and refs/tags/ to its objectname, splitting each "<id> <ref>"
// line at the first space. The empty line after the last newline has no space and is skipped.
std::map<std::string, std::string> forgeRefs(const std::string& bare) {
  std::map<std::string, std::string> out;
  std::string list = testsupport::Git(bare, {"for-each-ref", "--format=%(objectname) %(refname)", "refs/heads/", "refs/tags/"});
  for (std::string_view l : std::views::split(list, '\n') | std::views::transform([](auto r) { return std::string_view(r); })) {
    if (auto sp = l.find(' '); sp != std::string_view::npos) out[std::string(l.substr(sp + 1))] = std::string(l.substr(0, sp));
  }
  return out;
}

TEST(UpstreamRefs, ListsHeadsAndTagsOfARealServerInBothProtocols) {
  testsupport::GitForge forge;
  const std::string work = forge.MakeRepo("org/app.git");
  const std::string bare = (forge.root() / "org/app.git").string();
  // One annotated and one lightweight tag, so the expected map holds an annotated tag's own object
  // id.
  testsupport::Git(work, {"tag", "-a", "-m", "annotated", "v1.0"});
  testsupport::Git(work, {"tag", "light"});
  // The pull and notes refs are pushed but must not be listed, since only heads and tags are
  // expected.
  testsupport::Git(work, {"push", "--quiet", "origin", "v1.0", "light", "HEAD:refs/heads/dev", "HEAD:refs/pull/1/head",
                          "HEAD:refs/notes/commits"});
  // HEAD on the forge names dev, not main, so the head result cannot come from a default.
  testsupport::Git(bare, {"symbolic-ref", "HEAD", "refs/heads/dev"});
  const auto want = forgeRefs(bare);
  ASSERT_EQ(want.size(), 4u);  // main, dev, v1.0, light

  net::Client client;
  // The first pass lets the forge speak v2 and the second forces v0. The result must be the same
  // in both.
  for (bool v0 : {false, true}) {
    forge.SpeakV0Only(v0);
    const size_t before = forge.Requests().size();
    auto got = listUpstreamRefs(client, base::Context(), forge.URL() + "/org/app.git");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->refs, want) << "v0 " << v0;
    EXPECT_EQ(got->head, "refs/heads/dev") << "v0 " << v0;
    auto seen = forge.Requests();
    // Only requests made during this pass are kept.
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
    // v2 needs a GET for the capabilities and a POST for ls-refs; v0 lists the refs in its GET
    // answer.
    ASSERT_EQ(seen.size(), v0 ? 1u : 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/org/app.git/info/refs?service=git-upload-pack");
    // The client asks for version 2 even when the server will answer in v0.
    EXPECT_EQ(seen[0].header.Get("Git-Protocol"), "version=2");
    if (!v0) {
      EXPECT_EQ(seen[1].method, "POST");
      EXPECT_EQ(seen[1].target, "/org/app.git/git-upload-pack");
      // An ls-refs command with a delimiter, symrefs, and prefixes for HEAD, heads and tags, ended
      // by a flush.
      EXPECT_EQ(seen[1].body,
                "0014command=ls-refs\n0001000csymrefs\n0014ref-prefix HEAD\n001bref-prefix refs/heads/\n"
                "001aref-prefix refs/tags/\n0000");
      EXPECT_EQ(seen[1].header.Get("Content-Type"), "application/x-git-upload-pack-request");
    }
  }
}

TEST(UpstreamRefs, ScriptedAnswers) {
  const std::string id(40, 'a'), id2(40, 'b');
  const std::string adv = "application/x-git-upload-pack-advertisement";
  const std::string service = pkt("# service=git-upload-pack\n") + "0000";
  struct Case {
    std::string name;
    int status;
    std::string type, body;
    std::string err;  // empty: success
    std::map<std::string, std::string> refs = {};
    std::string head = "";
  };
  const std::vector<Case> cases = {
      {"version 1", 200, adv,
       service + pkt("version 1\n") + pkt(id + " HEAD\0symref=HEAD:refs/heads/main agent=x\n"s) +
           pkt(id + " refs/heads/main\n") + pkt(id2 + " refs/tags/v1\n") + pkt(id + " refs/tags/v1^{}\n") + "0000",
       "", {{"refs/heads/main", id}, {"refs/tags/v1", id2}}, "refs/heads/main"},
      {"no service line", 200, adv + "; charset=utf-8", pkt(id + " refs/heads/x\0caps\n"s) + "0000", "",
       {{"refs/heads/x", id}}, ""},
      {"empty repository", 200, adv,
       service + pkt(std::string(40, '0') + " capabilities^{}\0symref=HEAD:refs/heads/trunk\n"s) + "0000", "", {},
       "refs/heads/trunk"},
      {"flush alone", 200, adv, service + "0000", "", {}, ""},
      {"html", 200, "text/html", "<html></html>", "upstream did not answer as a smart HTTP Git server (content type \"text/html\")"},
      {"no flush after service", 200, adv, pkt("# service=git-upload-pack\n") + pkt(id + " refs/heads/x\n"),
       "reading ref advertisement: no flush after the service line"},
      {"truncated", 200, adv, service + pkt(id + " refs/heads/x\n").substr(0, 20),
       "reading ref advertisement: unexpected EOF"},
      {"no flush at the end", 200, adv, service + pkt(id + " refs/heads/x\n"), "reading ref advertisement: EOF"},
      {"bad line", 200, adv, service + pkt("nonsense\n") + "0000", "invalid ref advertisement line \"nonsense\""},
      {"404", 404, "text/plain", "", "repository not found upstream: status 404"},
      {"410", 410, "text/plain", "", "repository not found upstream: status 410"},
      {"401", 401, "text/plain", "", "upstream refused the request: status 401"},
      {"403", 403, "text/plain", "", "upstream refused the request: status 403"},
      {"302", 302, "text/plain", "", "upstream refused the request: redirect (status 302) not followed"},
      {"500", 500, "text/plain", "", "upstream returned status 500"},
      {"204", 204, "", "", "upstream returned status 204"},
  };
  testsupport::Upstream up;
  net::Client client;
  for (const auto& c : cases) {
    testsupport::Reply rep{.status = c.status, .body = c.body};
    if (!c.type.empty()) rep.headers.push_back({"Content-Type", c.type});
    // A Location header is supplied, so the refusal shows the redirect is not followed rather than
    // missing a target.
    if (c.status == 302) rep.headers.push_back({"Location", up.URL() + "/elsewhere"});
    up.Route("GET", "/r.git/info/refs", rep);
    auto got = listUpstreamRefs(client, base::Context(), up.URL() + "/r.git");
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      // 404 and 410 also carry errNotFoundUpstream, and 401 and 302 carry errUpstreamRefused;
      // other statuses are checked by message only.
      if (c.status == 404 || c.status == 410) {
        EXPECT_TRUE(base::Is(got.error(), errNotFoundUpstream)) << c.name;
      }
      if (c.status == 401 || c.status == 302) {
        EXPECT_TRUE(base::Is(got.error(), errUpstreamRefused)) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->refs, c.refs) << c.name;
    EXPECT_EQ(got->head, c.head) << c.name;
  }
  // Nothing listens on port 1, so the request itself fails and its error is prefixed "upstream
  // request: ".
  auto down = listUpstreamRefs(client, base::Context(), "http://127.0.0.1:1/r.git");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Message().starts_with("upstream request: ")) << down.error().Message();
}

TEST(UpstreamRefs, LsRefsAnswers) {
  const std::string id(40, 'c');
  const std::string adv = "application/x-git-upload-pack-advertisement";
  struct Case {
    std::string name, body, err;
    std::map<std::string, std::string> refs = {};
    std::string head = "";
  };
  const std::vector<Case> cases = {
      {"refs and head",
       pkt(id + " HEAD symref-target:refs/heads/a symref-target:refs/heads/b\n") + pkt(id + " refs/heads/b\n") +
           pkt(id + " refs/pull/1/head\n") + pkt(id + " refs/tags/t peeled:" + std::string(40, 'd') + "\n") + "0001" +
           "0000",
       "", {{"refs/heads/b", id}, {"refs/tags/t", id}}, "refs/heads/b"},
      {"unborn head", pkt("unborn HEAD symref-target:refs/heads/main\n") + "0000", "", {}, "refs/heads/main"},
      {"one field", pkt("lonely\n") + "0000", "invalid ls-refs line \"lonely\""},
      {"no flush", pkt(id + " refs/heads/b\n"), "reading ls-refs response: EOF"},
      {"bad length", "zzzz", "reading ls-refs response: invalid pkt-line length \"zzzz\""},
  };
  testsupport::Upstream up;
  // The info/refs answer advertises v2 with ls-refs, so each case goes on to a POST whose answer
  // is the case body.
  up.Route("GET", "/r.git/info/refs",
           testsupport::Reply{.body = pkt("# service=git-upload-pack\n") + "0000" + pkt("version 2\n") +
                                      pkt("ls-refs=unborn\n") + "0000",
                              .headers = {{"Content-Type", adv}}});
  net::Client client;
  for (const auto& c : cases) {
    // Each case replaces the POST route's answer.
    up.Route("POST", "/r.git/git-upload-pack", testsupport::Reply{.body = c.body});
    auto got = listUpstreamRefs(client, base::Context(), up.URL() + "/r.git");
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->refs, c.refs) << c.name;
    EXPECT_EQ(got->head, c.head) << c.name;
  }
}

long maxRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is the process's peak resident size in KiB. It never falls, so a difference
  // measures how much the peak grew.
  return ru.ru_maxrss;
}

TEST(UpstreamRefs, AnswerOverTheCapFailsWithoutBeingHeldWhole) {
  testsupport::Upstream up;
  // Each pkt-line is 40 + 1 + 11 + 900 + 1 = 953 payload bytes, 957 with the prefix; lines are
  // repeated until a block reaches 1 MiB.
  const std::string line = pkt(std::string(40, 'e') + " refs/heads/" + std::string(900, 'x') + "\n");
  up.Route("GET", "/r.git/info/refs", [&](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/x-git-upload-pack-advertisement");
    std::string block;
    while (block.size() < (1 << 20)) block += line;
    for (int i = 0; i < 80; ++i) {  // 80 MiB of refs, no end
      // The handler stops as soon as a write fails, which happens once the client gives up and
      // closes the connection.
      if (w.Write(block).err) return;
    }
  });
  const long before = maxRSSKiB();
  net::Client client;
  // The reply never ends with a flush and far exceeds what the reader accepts, so it fails while
  // reading the advertisement.
  auto got = listUpstreamRefs(client, base::Context(), up.URL() + "/r.git");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("reading ref advertisement: ")) << got.error().Message();
  // The failure above is still checked; the memory bound is not, since
  // AddressSanitizer's shadow memory and its quarantine of freed blocks grow
  // the peak resident size by far more than the bound allows.
  if (tarnwick::testing::UnderAddressSanitizer()) {
    GTEST_SKIP() << "peak resident size is not a measure of what is held under AddressSanitizer";
  }
  // The peak must grow by less than 32 MiB while up to 80 MiB is sent, so the reply is never held
  // whole.
  EXPECT_LT(maxRSSKiB() - before, 32 * 1024);
}

}  // namespace
}  // namespace tarnwick::gitcache::testing
