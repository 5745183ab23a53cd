#pragma once
// The mirror job API of a running server, driven with the real curl.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "support/local_files.h"
#include "support/temp_dir.h"

namespace testsupport {

struct CurlReply {
  int status = 0;
  std::string body;
};

// One request with curl; an empty contentType sends no Content-Type at all.
inline CurlReply curlAPI(const tarnwick::testing::TempDir& dir, uint16_t port, std::string_view method,
                         std::string_view path, std::string_view contentType = "", const std::string& body = "") {
  std::string data;
  if (method == "POST") {
    dir.Write("curl-request", body);
    data = fmt::format("--data-binary '@{}/curl-request' -H 'Content-Type:{}{}'", dir.path().string(),
                       contentType.empty() ? "" : " ", contentType);
  }
  const std::string d = dir.path().string();
  const int rc = std::system(fmt::format("curl -sS -X {} {} -o '{}/curl-reply' -w '%{{http_code}}' "
                                         "http://127.0.0.1:{}{} >'{}/curl-status' 2>'{}/curl-err'",
                                         method, data, d, port, path, d, d)
                                 .c_str());
  EXPECT_EQ(rc, 0) << slurp(dir.path() / "curl-err");
  return CurlReply{std::atoi(slurp(dir.path() / "curl-status").c_str()), slurp(dir.path() / "curl-reply")};
}

// POSTs a job request; its ID, or "" (with a failure) when it was refused.
inline std::string startMirrorJob(const tarnwick::testing::TempDir& dir, uint16_t port, const std::string& body) {
  CurlReply r = curlAPI(dir, port, "POST", "/api/mirror", "application/json", body);
  EXPECT_EQ(r.status, 202) << r.body;
  if (r.status != 202) return "";
  return std::string(boost::json::parse(r.body).at("id").as_string());
}

// Reads the job until it has finished; its last JSON.
inline boost::json::object finishedMirrorJob(const tarnwick::testing::TempDir& dir, uint16_t port,
                                             const std::string& id) {
  for (int i = 0; i < 1200; ++i) {
    CurlReply r = curlAPI(dir, port, "GET", "/api/mirror/" + id);
    if (r.status != 200) {
      ADD_FAILURE() << r.status << " " << r.body;
      return {};
    }
    auto job = boost::json::parse(r.body).as_object();
    const auto& state = job.at("state").as_string();
    if (state != "pending" && state != "running") return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "job " << id << " never finished";
  return {};
}

}  // namespace testsupport
