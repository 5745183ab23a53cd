#include "registries/urlparser/urlparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::urlparser {
namespace {

TEST(Parse, NormalisesTheFormsRegistriesWrite) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           // schemes, credentials, suffixes and fragments go; case of owner and repo stays
           {"git+https://user:secret@github.com/Owner/Repo.git#readme", "https://github.com/Owner/Repo"},
           {"https://github.com/owner/repo", "https://github.com/owner/repo"},
           {"HTTPS://GitHub.com/owner/repo.GIT/", "https://github.com/owner/repo"},
           {"git@gitlab.com:group/project.git", "https://gitlab.com/group/project"},
           {"scm:git:git://github.com/owner/repo.git", "https://github.com/owner/repo"},
           {"git://github.com/owner/repo", "https://github.com/owner/repo"},
           {"scm:hg:https://bitbucket.org/team/repo", "https://bitbucket.org/team/repo"},
           {"git+ssh://git@github.com/owner/repo.git", "https://github.com/owner/repo"},
           {"ssh://git@github.com:owner/repo.git", "https://github.com/owner/repo"},
           {"github.com/owner/repo?tab=readme", "https://github.com/owner/repo"},
           {"  <https://github.com/owner/repo>  ", "https://github.com/owner/repo"},
           {"=https://github.com/owner/repo", "https://github.com/owner/repo"},
           // the site shorthands of package manifests
           {"github:owner/repo", "https://github.com/owner/repo"},
           {"GitLab:group/project.git", "https://gitlab.com/group/project"},
           {"bitbucket:team/repo#main", "https://bitbucket.org/team/repo"},
           // pages sites resolve to the owner's repositories
           {"https://owner.github.io/repo", "https://github.com/owner/repo"},
           {"owner.github.io/repo/docs/", "https://github.com/owner/repo"},
           {"https://owner.github.io", ""},
           {"https://owner.github.io/", ""},
           // known subdomains and deeper hosts of known sites
           {"https://www.bitbucket.com/team/repo/src/main", "https://bitbucket.org/team/repo"},
           {"https://raw.githubusercontent.com/owner/repo/main/README.md", "https://github.com/owner/repo"},
           {"https://api.v2.gitlab.com/group/project", "https://gitlab.com/group/project"},
           {"https://git.sr.ht/~user/repo", "https://sr.ht/~user/repo"},
           // other hosts keep their spelling and port; only two segments stay
           {"https://Code.Example.org/a/b/c", "https://Code.Example.org/a/b"},
           {"https://git.example.com:8080/owner/repo.git", "https://git.example.com:8080/owner/repo"},
           {"http://user@localhost/owner/repo", "https://user@localhost/owner/repo"},
           // not enough to name a repository
           {"https://github.com/owner", ""},
           {"https://github.com/owner/", ""},
           {"github.com", ""},
           {"", ""},
           {"   \t", ""},
       }) {
    EXPECT_EQ(Parse(c.in), c.want) << c.in;
  }
}

TEST(Clean, KeepsHostAndPath) {
  struct Case {
    std::string_view in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"git+https://github.com/o/r.git", "github.com/o/r"},
           {"git@host.example:o/r", "host.example/o/r"},
           {"https://host.example:8443/o/r", "host.example:8443/o/r"},
           {"https://host.example//o///r/", "host.example/o/r"},
           {"ssh://git@ssh.github.com:22/o/r", "github.com:22/o/r"},
           {"user@localhost/o/r", "user@localhost/o/r"},
           {"svn://svn.example.org/trunk", "svn.example.org/trunk"},
       }) {
    EXPECT_EQ(Clean(c.in), c.want) << c.in;
  }
}

TEST(Hosts, KnownSitesAndParts) {
  EXPECT_TRUE(IsKnownHost("https://github.com/o/r"));
  EXPECT_TRUE(IsKnownHost("git@GitLab.com:o/r"));
  EXPECT_TRUE(IsKnownHost("https://owner.github.io/r"));
  EXPECT_FALSE(IsKnownHost("https://project.example.org/docs"));
  // A deeper host of a known site maps to it in Parse, but is not "known".
  EXPECT_FALSE(IsKnownHost("https://api.v2.gitlab.com/g/p"));
  EXPECT_FALSE(IsKnownHost(""));

  EXPECT_EQ(CanonicalURL("https://project.example.org/owner/repo"), "");
  EXPECT_EQ(CanonicalURL("https://owner.github.io/repo/page.html"), "https://github.com/owner/repo");

  EXPECT_EQ(ExtractHost("https://owner.github.io/repo"), "github.io");
  EXPECT_EQ(ExtractHost("https://Git.Example.com/o/r"), "Git.Example.com");
  EXPECT_EQ(ExtractPath("https://github.com/o/r/tree/main"), "o/r/tree/main");
  EXPECT_EQ(ExtractPath("https://github.com/"), "");
  EXPECT_EQ(ExtractOwnerRepo("https://github.com/o/r/tree/main"), "o/r");

  std::vector<std::string> candidates{"", "https://example.org/", "git@github.com:o/r.git", "https://gitlab.com/x/y"};
  EXPECT_EQ(FirstRepoURL(candidates), "https://github.com/o/r");
  EXPECT_EQ(FirstRepoURL(std::vector<std::string>{"", "nothing"}), "");
}

}  // namespace
}  // namespace tarnwick::urlparser
