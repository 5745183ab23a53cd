#include <gtest/gtest.h>

#include "config/denylist.h"

namespace tarnwick::denylist {
namespace {

TEST(Denylist, RefusesInexactEntries) {
  const std::string exact = ": expected an exact versioned PURL without qualifiers or subpath";
  struct Case {
    std::string entry, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"pkg:npm/left-pad", "invalid denylist package \"pkg:npm/left-pad\"" + exact},
           {"pkg:npm/left-pad@%3E%3D1.0", "invalid denylist package \"pkg:npm/left-pad@%3E%3D1.0\"" + exact},
           {"pkg:npm/left-pad@1.*", "invalid denylist package \"pkg:npm/left-pad@1.*\"" + exact},
           {"pkg:npm/left*@1.0", "invalid denylist package \"pkg:npm/left*@1.0\"" + exact},
           {"pkg:npm/a@1.0%20", "invalid denylist package \"pkg:npm/a@1.0%20\"" + exact},
           {"pkg:npm/left-pad@1.0?arch=x", "invalid denylist package \"pkg:npm/left-pad@1.0?arch=x\"" + exact},
           {"pkg:pypi/x@1.0?channel=c", "invalid denylist package \"pkg:pypi/x@1.0?channel=c\"" + exact},
           {"pkg:npm/left-pad@1.0#lib", "invalid denylist package \"pkg:npm/left-pad@1.0#lib\"" + exact},
       }) {
    auto p = Policy::New({"pkg:npm/ok@1.0", c.entry});
    ASSERT_FALSE(p) << c.entry;
    EXPECT_EQ(p.error().Message(), c.want);
  }
  auto notPurl = Policy::New({"left-pad@1.0"});
  ASSERT_FALSE(notPurl);
  EXPECT_TRUE(notPurl.error().Message().starts_with("invalid denylist package \"left-pad@1.0\": "))
      << notPurl.error().Message();
  EXPECT_TRUE(Policy::New({"pkg:conda/numpy@1.0?channel=conda-forge"}));
}

TEST(Denylist, DecisionTable) {
  auto p = Policy::New({
      "pkg:conda/numpy@1.0?channel=conda-forge",
      "pkg:conda/scipy@2.0",
      "pkg:conda/bioconda/samtools@1.9",
      "pkg:gem/nokogiri@1.2.3",
      "pkg:generic/swift-registry/apple.swift-nio@2.0.0",
      "pkg:pypi/Django_Rest.Framework@3.0",
      "pkg:golang/github.com/Foo/Bar@v1.0.0",
      "pkg:nuget/Newtonsoft.Json@13.0.1-Beta",
      "pkg:composer/acme/lib@v1.2.0",
  });
  ASSERT_TRUE(p) << p.error().Message();
  struct Case {
    std::string_view purl;
    bool denied;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"pkg:conda/numpy@1.0?channel=conda-forge", true},
           {"pkg:conda/conda-forge/numpy@1.0", true},
           {"pkg:conda/numpy@1.0?channel=defaults", false},
           {"pkg:conda/numpy@1.0", false},
           {"pkg:conda/scipy@2.0", true},
           {"pkg:conda/scipy@2.0?channel=anything", true},
           {"pkg:conda/samtools@1.9?channel=bioconda", true},
           {"pkg:conda/samtools@1.9", false},
           {"pkg:gem/nokogiri@1.2.3", true},
           {"pkg:gem/nokogiri@1.2.3-java", true},
           {"pkg:gem/nokogiri@1.2.4", false},
           {"pkg:swift/apple/swift-nio@2.0.0", true},
           {"pkg:generic/Swift-Registry/apple.swift-nio@2.0.0", true},
           {"pkg:pypi/django-rest-framework@3.0", true},
           {"pkg:pypi/DJANGO.REST_framework@3.0", true},
           {"pkg:golang/github.com/foo/bar@v1.0.0", true},
           {"pkg:nuget/newtonsoft.json@13.0.1-beta", true},
           {"pkg:composer/acme/lib@1.2.0", true},
           {"pkg:npm/left-pad@1.0", false},
           {"not a purl", false},
       }) {
    EXPECT_EQ(p->Denied(c.purl), c.denied) << c.purl;
  }
}

TEST(Denylist, VersionsOfAPackage) {
  auto p = Policy::New({"pkg:gem/nokogiri@1.2.3", "pkg:gem/nokogiri@1.3.0", "pkg:conda/numpy@1.0?channel=cf",
                        "pkg:conda/numpy@2.0"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Versions("pkg:gem/nokogiri@9"), (std::set<std::string>{"1.2.3", "1.3.0"}));
  EXPECT_EQ(p->Versions("pkg:conda/numpy?channel=cf"), (std::set<std::string>{"1.0", "2.0"}));
  EXPECT_EQ(p->Versions("pkg:conda/numpy"), std::set<std::string>{"2.0"});
  EXPECT_TRUE(p->Versions("pkg:npm/x").empty());
  EXPECT_TRUE(p->Versions("::").empty());
}

TEST(Denylist, EmptyPolicyDeniesNothing) {
  auto p = Policy::New({});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Empty());
  EXPECT_FALSE(p->Denied("pkg:npm/a@1"));
  EXPECT_TRUE(p->Versions("pkg:npm/a").empty());
}

}  // namespace
}  // namespace tarnwick::denylist
