#include "registries/terraform/terraform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_registry.h"

namespace tarnwick::terraform {
namespace {

using testing::ElementsAre;

constexpr std::string_view kNameFormat = "terraform module name must be in format 'namespace/name/provider'";

struct TerraformFixture {
  testsupport::FakeRegistry reg{testsupport::FixturePath("registries/terraform"), {.notFoundBody = R"({"errors":["Not Found"]})"}};
  Registry tf{reg.URL(), testsupport::NoWaitClient()};
};

TEST(TerraformPackage, ReadsTheModuleDocument) {
  TerraformFixture f;
  auto got = f.tf.FetchPackage({}, "hashicorp/consul/aws");
  ASSERT_TRUE(got) << got.error().Message();
  const core::Package& p = **got;
  EXPECT_EQ(f.reg.Requests().at(0).target, "/v1/modules/hashicorp/consul/aws");
  EXPECT_EQ(p.Name, "hashicorp/consul/aws");
  EXPECT_EQ(p.Namespace, "hashicorp");
  EXPECT_THAT(p.Description, testing::StartsWith("A Terraform Module"));
  EXPECT_EQ(p.Repository, "https://github.com/hashicorp/terraform-aws-consul");
  EXPECT_EQ(p.Homepage, "https://registry.terraform.io/modules/hashicorp/consul/aws");
  EXPECT_EQ(p.Metadata.at("provider"), "aws");
  EXPECT_EQ(p.Metadata.at("downloads"), 1284012);
  EXPECT_EQ(p.Metadata.at("verified"), true);

  // Named as the registry answers; the homepage follows the question.
  f.reg.Put("/v1/modules/HashiCorp/Consul/aws", R"({"namespace": "hashicorp", "name": "consul", "provider": "aws"})");
  auto cased = f.tf.FetchPackage({}, "HashiCorp/Consul/aws");
  ASSERT_TRUE(cased) << cased.error().Message();
  EXPECT_EQ((*cased)->Name, "hashicorp/consul/aws");
  EXPECT_EQ((*cased)->Homepage, "https://registry.terraform.io/modules/HashiCorp/Consul/aws");
  EXPECT_EQ((*cased)->Metadata.at("downloads"), 0);
  EXPECT_EQ((*cased)->Metadata.at("verified"), false);
}

TEST(TerraformNames, ExactlyThreeParts) {
  struct Case {
    std::string_view name, target;  // target empty: refused without a request
  };
  for (const Case& c : std::initializer_list<Case>{
           {"hashicorp/consul/aws", "/v1/modules/hashicorp/consul/aws"},
           {"a//c", "/v1/modules/a//c"},
           {"a b/c?d/e#f", "/v1/modules/a%20b/c%3Fd/e%23f"},
           {"consul/aws", ""},
           {"a/b/c/d", ""},
           {"", ""},
           {"../b/c", ""},
           {"a/./c", ""},
       }) {
    TerraformFixture f;
    auto got = f.tf.FetchPackage({}, c.name);
    if (c.target.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(f.reg.Requests().empty()) << c.name;
      EXPECT_FALSE(base::Is(got.error(), core::ErrNotFound)) << c.name;
      continue;
    }
    ASSERT_EQ(f.reg.Requests().size(), 1u) << c.name;
    EXPECT_EQ(f.reg.Requests()[0].target, c.target);
  }

  TerraformFixture f;
  for (std::string_view name : {"consul/aws", "a/b/c/d"}) {
    EXPECT_EQ(f.tf.FetchPackage({}, name).error().Message(), kNameFormat);
    EXPECT_EQ(f.tf.FetchVersions({}, name).error().Message(), kNameFormat);
    EXPECT_EQ(f.tf.FetchDependencies({}, name, "1.0.0").error().Message(), kNameFormat);
    auto people = f.tf.FetchMaintainers({}, name);
    ASSERT_TRUE(people);
    EXPECT_TRUE(people->empty());
    for (std::string_view version : {"", "1.0.0"}) {
      EXPECT_EQ(f.tf.URLs().Registry(name, version), "");
      EXPECT_EQ(f.tf.URLs().Download(name, version), "");
      EXPECT_EQ(f.tf.URLs().Documentation(name, version), "");
      EXPECT_EQ(f.tf.URLs().PURL(name, version), "");
    }
  }
  EXPECT_TRUE(f.reg.Requests().empty());
}

TEST(TerraformVersions, FirstModuleInDescendingByteOrder) {
  struct Case {
    std::string_view modules;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {R"([{"versions": [{"version": "0.10.0"}, {"version": "0.9.0"}, {"version": "1.0.0"}]},
                {"versions": [{"version": "9.9.9"}]}])",
            {"1.0.0", "0.9.0", "0.10.0"}},
           {R"([{"versions": []}])", {}},
           {"[]", {}},
       }) {
    TerraformFixture f;
    f.reg.Put("/v1/modules/hashicorp/consul/aws/versions", fmt::format(R"({{"modules": {}}})", c.modules));
    auto got = f.tf.FetchVersions({}, "hashicorp/consul/aws");
    ASSERT_TRUE(got) << c.modules << ": " << got.error().Message();
    std::vector<std::string> numbers;
    for (const core::Version& v : *got) numbers.push_back(v.Number);
    EXPECT_EQ(numbers, c.want) << c.modules;
  }
  TerraformFixture f;
  auto gone = f.tf.FetchVersions({}, "a/b/c");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "terraform: package a/b/c not found");
}

TEST(TerraformDependencies, ModulesAndProviders) {
  TerraformFixture f;
  f.reg.Put("/v1/modules/hashicorp/consul/aws/0.11.0", R"({"version": "0.11.0", "root": {
      "dependencies": [{"name": "vpc", "source": "terraform-aws-modules/vpc/aws", "version": "~> 5.0"}],
      "providers": [{"name": "aws", "namespace": "hashicorp", "version": ">= 4.0"},
                    {"name": "template", "namespace": "", "version": ""}]},
      "submodules": [{"path": "modules/x", "dependencies": [{"name": "ignored", "version": "1"}]}]})");
  auto got = f.tf.FetchDependencies({}, "hashicorp/consul/aws", "0.11.0");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(*got, ElementsAre(core::Dependency{"hashicorp/aws", ">= 4.0", "runtime", false},
                                core::Dependency{"template", "", "runtime", false},
                                core::Dependency{"vpc", "~> 5.0", "runtime", false}));
  auto missing = f.tf.FetchDependencies({}, "hashicorp/consul/aws", "9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "terraform: package hashicorp/consul/aws version 9.9.9 not found");
  const size_t sent = f.reg.Requests().size();
  EXPECT_FALSE(f.tf.FetchDependencies({}, "hashicorp/consul/aws", ".."));
  EXPECT_EQ(f.reg.Requests().size(), sent);
}

TEST(TerraformMaintainers, TheNamespace) {
  TerraformFixture f;
  auto got = f.tf.FetchMaintainers({}, "hashicorp/consul/aws");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(core::Maintainer{.Login = "hashicorp", .URL = "https://registry.terraform.io/namespaces/hashicorp"}));
  EXPECT_TRUE(f.reg.Requests().empty());
}

TEST(TerraformURLs, Builders) {
  Registry r("https://tf.example/", testsupport::NoWaitClient());
  const core::URLBuilder& u = r.URLs();
  EXPECT_EQ(u.Registry("hashicorp/consul/aws", "0.11.0"), "https://registry.terraform.io/modules/hashicorp/consul/aws/0.11.0");
  EXPECT_EQ(u.Registry("hashicorp/consul/aws", ""), "https://registry.terraform.io/modules/hashicorp/consul/aws");
  EXPECT_EQ(u.Documentation("hashicorp/consul/aws", ""), "https://registry.terraform.io/modules/hashicorp/consul/aws");
  EXPECT_EQ(u.Download("hashicorp/consul/aws", "0.11.0"), "https://tf.example/v1/modules/hashicorp/consul/aws/0.11.0/download");
  EXPECT_EQ(u.Download("hashicorp/consul/aws", ""), "");
  EXPECT_EQ(u.PURL("hashicorp/consul/aws", "0.11.0"), "pkg:terraform/hashicorp/consul/aws@0.11.0");
  EXPECT_EQ(u.PURL("hashicorp/consul/aws", ""), "pkg:terraform/hashicorp/consul/aws");
}

}  // namespace
}  // namespace tarnwick::terraform
