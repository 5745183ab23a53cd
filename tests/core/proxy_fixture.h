#pragma once
// A Proxy over a real database (SQLite file or PostgreSQL) and real file
// storage in the test's temporary directory, torn down in the one order that
// is safe: the proxy first, since its streaming tasks still use the store and
// the database.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/log.h"
#include "core/fetch/fetcher.h"
#include "core/proxy.h"
#include "store/database/db.h"
#include "store/database/db_fixture.h"
#include "store/storage/storage.h"

namespace tarnwick::handler::testing {

// The one npm artifact most cache tests fetch, store and serve.
namespace leftpad {
inline constexpr std::string_view kEco = "npm";
inline constexpr std::string_view kName = "left-pad";
inline constexpr std::string_view kVersion = "1.3.0";
inline constexpr std::string_view kFile = "left-pad-1.3.0.tgz";
inline constexpr std::string_view kPkgPURL = "pkg:npm/left-pad";
inline constexpr std::string_view kVerPURL = "pkg:npm/left-pad@1.3.0";
inline constexpr std::string_view kPath = "/left-pad/-/left-pad-1.3.0.tgz";
}  // namespace leftpad

class ProxyTest : public database::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    db_ = OpenWithSchema();
    ASSERT_TRUE(db_);
    blobs_ = std::filesystem::path(dir_) / "blobs";
    std::filesystem::create_directories(blobs_);
    auto st = storage::OpenBucket(base::Context(), "file://" + blobs_.string());
    ASSERT_TRUE(st) << st.error().Message();
    store_ = std::move(*st);
    proxy_ = newProxy(db_.get());
  }
  void TearDown() override {
    proxy_.reset();  // waits for its streaming tasks
    if (store_) (void)store_->Close();
    if (db_) (void)db_->Close();
    DBTest::TearDown();
  }

  // A proxy over db (db_ or a second handle on the same database) and the
  // shared store; fixtures that configure it further override this.
  virtual std::shared_ptr<Proxy> newProxy(database::DB* db) {
    auto fetcher = fetch::NewFetcher({fetch::WithHTTPClient(net::Client{})});
    return NewProxy(db, store_.get(), fetcher, nullptr, logger());
  }
  virtual base::Logger logger() { return base::Logger(base::NewDiscardHandler()); }

  database::DBPtr db_;
  std::filesystem::path blobs_;
  std::unique_ptr<storage::Storage> store_;
  std::shared_ptr<Proxy> proxy_;
};

}  // namespace tarnwick::handler::testing
