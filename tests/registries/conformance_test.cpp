// Every registered client against a fake of its registry: the rules all
// clients share, one row per client (tests/support/registry_conformance.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "registries/core/registry.h"
#include "support/registry_conformance.h"

namespace tarnwick::core {
namespace {

// The fixture document of a package, as the fake served it before a test
// replaced it.
std::string slurpFixture(const testsupport::RegistryConformance& row, std::string_view name) {
  std::ifstream in(testsupport::FixturePath(row.fixtures) + row.packagePath(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Conformance, EveryClientKeepsTheSharedRules) {
  for (const auto& row : testsupport::RegistryConformanceTable()) {
    SCOPED_TRACE(row.ecosystem);
    testsupport::FakeRegistry reg(testsupport::FixturePath(row.fixtures), row.options);
    auto r = New(row.ecosystem, reg.URL() + "/", testsupport::NoWaitClient());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->Ecosystem(), row.ecosystem);

    // One "/" of the base URL goes, so the request path is the client's own.
    auto pkg = (*r)->FetchPackage({}, row.present);
    ASSERT_TRUE(pkg) << pkg.error().Message();
    ASSERT_TRUE(pkg->has_value());
    EXPECT_EQ(reg.Hits(row.packagePath(row.present)), 1);

    auto missing = (*r)->FetchPackage({}, row.missing);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(base::Is(missing.error(), ErrNotFound)) << missing.error().Message();
    const auto* nf = base::As<client::NotFoundError>(missing.error());
    ASSERT_NE(nf, nullptr) << missing.error().Message();
    EXPECT_EQ(nf->Ecosystem, row.ecosystem);
    EXPECT_EQ(nf->Name, row.missing);
    EXPECT_EQ(missing.error().Message(), row.ecosystem + ": package " + row.missing + " not found");

    reg.Fail(row.packagePath(row.present), 500, "upstream broke");
    auto broken = (*r)->FetchPackage({}, row.present);
    ASSERT_FALSE(broken);
    const auto* http = broken.error().Payload<client::HTTPError>();
    ASSERT_NE(http, nullptr) << broken.error().Message();
    EXPECT_EQ(http->StatusCode, 500);
    EXPECT_EQ(http->Body, "upstream broke");
    EXPECT_FALSE(base::Is(broken.error(), ErrNotFound));

    // A 429 that says how long to wait comes back as it is, without retries.
    reg.Fail(row.packagePath(row.present), 429, "slow down", {{"Retry-After", "30"}});
    const int before = reg.Hits(row.packagePath(row.present));
    auto limited = (*r)->FetchPackage({}, row.present);
    ASSERT_FALSE(limited);
    const auto* rl = limited.error().Payload<client::RateLimitError>();
    ASSERT_NE(rl, nullptr) << limited.error().Message();
    EXPECT_EQ(rl->RetryAfter, 30);
    EXPECT_EQ(reg.Hits(row.packagePath(row.present)), before + 1);

    // A registry that moved a document answers with a redirect.
    const std::string moved = "moved-" + row.present;
    reg.Put(row.packagePath(row.present), slurpFixture(row, row.present));
    reg.Redirect(row.packagePath(moved), 301, row.packagePath(row.present));
    auto redirected = (*r)->FetchPackage({}, moved);
    ASSERT_TRUE(redirected) << redirected.error().Message();
    EXPECT_TRUE(redirected->has_value());

    // A name from outside can never turn into a path that climbs the
    // registry: refused before any request.
    const size_t sent = reg.Requests().size();
    for (std::string_view hostile : {".", ".."}) {
      auto refused = (*r)->FetchPackage({}, hostile);
      ASSERT_FALSE(refused) << hostile;
      EXPECT_FALSE(base::Is(refused.error(), ErrNotFound)) << hostile;
    }
    EXPECT_EQ(reg.Requests().size(), sent);

    if (!row.json) continue;
    reg.Put(row.packagePath(row.present), "{\"name\": [1, 2");
    auto malformed = (*r)->FetchPackage({}, row.present);
    ASSERT_FALSE(malformed);
    EXPECT_FALSE(base::Is(malformed.error(), ErrNotFound));
    EXPECT_EQ(base::As<client::HTTPError>(malformed.error()), nullptr);
    EXPECT_EQ(base::As<client::NotFoundError>(malformed.error()), nullptr);
  }
}

}  // namespace
}  // namespace tarnwick::core
