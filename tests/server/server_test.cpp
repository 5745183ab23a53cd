// Building the server on each database dialect, as `serve` does at start-up.
#include "server/server.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "store/database/db_fixture.h"

namespace tarnwick::server {
namespace {

class ServerNewTest : public database::testing::DBTest {};

// The second build finds the schema in place and only checks the
// migrations, under the same lock as the first.
TEST_P(ServerNewTest, BuildsOnANewAndThenOnTheSameExistingDatabase) {
  for (const char* round : {"new database", "existing database"}) {
    config::Config cfg = config::Default();
    cfg.Database.Driver = postgres() ? "postgres" : "sqlite";
    (postgres() ? cfg.Database.URL : cfg.Database.Path) = Location();
    cfg.Storage.URL = "file://" + dir_ + "/artifacts";
    auto s = Server::New(std::move(cfg), base::Logger(), "test", "none");
    ASSERT_TRUE(s) << round << ": " << s.error().Message();
    EXPECT_TRUE((*s)->Shutdown()) << round;
  }
}

TW_DIALECTS(ServerNewTest);

}  // namespace
}  // namespace tarnwick::server
