// JSON replies and error bodies as a client receives them.
#include "server/json_response.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "net/router.h"
#include "net/server.h"
#include "support/http_test_client.h"

namespace tarnwick::server {
namespace {

TEST(JSONReply, EncodesCompactlyWithHTMLEscapesAndShortFloats) {
  struct Case {
    boost::json::value v;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {boost::json::value(nullptr), "null"},
      {true, "true"},
      {int64_t{-42}, "-42"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {0.1, "0.1"},
      {100000.0, "100000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {-0.000001, "-0.000001"},
      {boost::json::string("<a href=\"x\">&</a>"), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {boost::json::string("tab\there\x01 \u2028"), R"("tab\there\u0001 \u2028")"},
      {boost::json::array{}, "[]"},
      {boost::json::object{}, "{}"},
      // Members in the order the object holds them.
      {boost::json::object{{"z", 1}, {"a", boost::json::array{1, "two", nullptr, boost::json::object{{"k", false}}}}},
       R"({"z":1,"a":[1,"two",null,{"k":false}]})"},
  };
  for (const Case& c : cases) {
    auto got = encodeJSON(c.v);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  // A single non-finite number nested inside an array in an object fails the whole encode, with
  // the error prefixed "json: unsupported value: ".
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto got = encodeJSON(boost::json::object{{"ok", 1}, {"bad", boost::json::array{bad}}});
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Message().starts_with("json: unsupported value: ")) << got.error().Message();
  }
}

// Each handler is reached over real loopback, and every reply is checked for status, a JSON
// content type and a body ending in a newline.
TEST(JSONReply, StatusesHeadersAndBodiesOnTheWire) {
  net::Router rt;
  // The error body carries the code and message fields in that order.
  rt.Get("/missing", [](net::ResponseWriter& w, net::Request&) { writeError(w, 404, "NOT_FOUND", "package not found"); });
  rt.Get("/created", [](net::ResponseWriter& w, net::Request&) { writeJSON(w, boost::json::object{{"id", "j1"}}, 201); });
  // A status the caller wrote first stands, with the headers it went out with.
  rt.Get("/accepted", [](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(202);
    writeJSON(w, boost::json::object{{"id", "j2"}});
  });
  // Asked for 201, but the value cannot be sent: the client learns of the failure.
  rt.Get("/unencodable-created", [](net::ResponseWriter& w, net::Request&) {
    // Encoding fails before anything is written, so the requested 201 gives way to a 500 error
    // body.
    writeJSON(w, boost::json::object{{"ratio", std::nan("")}}, 201);
  });
  rt.Get("/plain", [](net::ResponseWriter& w, net::Request&) { writeJSON(w, boost::json::array{1, 2}); });
  rt.Get("/unencodable", [](net::ResponseWriter& w, net::Request&) {
    writeJSON(w, boost::json::object{{"ratio", std::nan("")}});
  });
  net::Server srv(rt.AsHandler());
  // Port 0 lets the system choose a free port, which srv.Port() reports when each case dials.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  ASSERT_TRUE(srv.Start());

  struct Case {
    std::string_view path;
    int status;
    std::string_view body;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/missing", 404, "{\"code\":\"NOT_FOUND\",\"message\":\"package not found\"}\n"},
           {"/created", 201, "{\"id\":\"j1\"}\n"},
           {"/accepted", 202, "{\"id\":\"j2\"}\n"},
           {"/unencodable-created", 500, "{\"code\":\"INTERNAL_ERROR\",\"message\":\"failed to encode response\"}\n"},
           {"/plain", 200, "[1,2]\n"},
           // Nothing of the value went out before the encoder failed.
           {"/unencodable", 500, "{\"code\":\"INTERNAL_ERROR\",\"message\":\"failed to encode response\"}\n"},
       }) {
    // Each case dials a new connection, so replies cannot run into one another.
    auto conn = testsupport::RawConn::Dial(srv.Port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(testsupport::SimpleRequest("GET", c.path)));
    auto resp = conn->ReadResponse();
    ASSERT_TRUE(resp) << c.path;
    EXPECT_EQ(resp->status, c.status) << c.path;
    EXPECT_EQ(resp->header.Get("Content-Type"), "application/json") << c.path;
    EXPECT_EQ(resp->body, c.body) << c.path;
  }
  srv.Close();
}

}  // namespace
}  // namespace tarnwick::server
