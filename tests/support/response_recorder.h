#pragma once
// Records what a handler wrote (Go's httptest.ResponseRecorder), for tests
// that call a handler directly without a connection.
#include <string>
#include <string_view>

#include "net/header.h"
#include "net/response_writer.h"

namespace testsupport {

class Recorder : public tarnwick::net::ResponseWriter {
 public:
  tarnwick::net::Header& Header() override { return hdr; }
  void WriteHeader(int c) override {
    if (!wrote) {
      code = c;
      sent = hdr;
    }
    wrote = true;
  }
  tarnwick::base::IOResult Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
    return {d.size(), {}};
  }
  tarnwick::base::Status Flush() override { return {}; }
  void Abort() override { aborted = true; }
  bool WroteHeader() const override { return wrote; }

  tarnwick::net::Header hdr, sent;  // sent: the headers as WriteHeader saw them
  int code = 200;
  bool wrote = false;
  bool aborted = false;
  std::string body;
};

}  // namespace testsupport
