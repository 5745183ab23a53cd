// The server while its database is out: the JSON API's answer.
#include <gtest/gtest.h>

#include <string>

#include "server/json_response.h"
#include "store/database/sql.h"
#include "store/outage.h"
#include "store/storage/storage.h"
#include "support/response_recorder.h"

namespace tarnwick::server {
namespace {

TEST(WriteUnavailable, AnswersComeBackLaterInTheJSONErrorForm) {
  struct Case {
    std::string_view what;
    base::Error err;
    int code;  // 0: nothing written
    std::string_view body;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"database", base::Errorf("searching: {}: no answer within 1s", database::ErrUnavailable), 503,
            "{\"code\":\"DATABASE_UNAVAILABLE\",\"message\":\"database unavailable\"}\n"},
           {"storage", base::Errorf("{}: too many open files", storage::ErrUnavailable), 503,
            "{\"code\":\"STORAGE_UNAVAILABLE\",\"message\":\"storage unavailable\"}\n"},
           {"storage full", base::Errorf("{}: no space left", storage::ErrFull), 503,
            "{\"code\":\"STORAGE_FULL\",\"message\":\"storage is full\"}\n"},
           {"any other failure", base::Error::New("no such table: artifacts"), 0, ""},
           {"a closed handle", database::ErrPoolClosed, 0, ""},
       }) {
    testsupport::Recorder w;
    EXPECT_EQ(writeUnavailable(w, c.err), c.code != 0) << c.what;
    EXPECT_EQ(w.wrote, c.code != 0) << c.what;
    if (c.code == 0) continue;
    EXPECT_EQ(w.code, c.code) << c.what;
    EXPECT_EQ(w.body, c.body) << c.what;
    EXPECT_EQ(w.sent.Get("Retry-After"), "5") << c.what;
    EXPECT_EQ(w.sent.Get("Content-Type"), "application/json") << c.what;
  }
  outage::Database().Reset();
  outage::Storage().Reset();
}

}  // namespace
}  // namespace tarnwick::server
