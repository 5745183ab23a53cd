// Every registered client against a fake of its registry: the rules all
// clients share, one row per client (tests/support/registry_conformance.cpp).
#include <gtest/gtest.h>

#include "registries/core/registry.h"
#include "support/registry_conformance.h"

namespace tarnwick::core {
namespace {

std::shared_ptr<const client::Client> noWaits() {
  auto c = std::make_shared<client::Client>(client::DefaultClient());
  c->Sleep = [](const base::Context&, base::Duration) { return base::Ok(); };
  return c;
}

TEST(Conformance, EveryClientKeepsTheSharedRules) {
  for (const auto& row : testsupport::RegistryConformanceTable()) {
    SCOPED_TRACE(row.ecosystem);
    testsupport::FakeRegistry reg(testsupport::FixturePath(row.fixtures), row.options);
    auto r = New(row.ecosystem, reg.URL() + "/", noWaits());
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
