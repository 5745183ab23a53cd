#pragma once
// Response framing for HTTP/1.1: the status line, the handler's fields and
// the framing fields written into a string, with the framing chosen as Go's
// server chooses it. Nothing here touches a socket.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/header.h"

namespace tarnwick::net::http1 {

// How a response body is delimited on the wire.
enum class ResponseFraming { None, Length, Chunked, UntilClose };

// What the handler's header set says about framing, read as the status is
// written.
struct HandlerFields {
  enum class Coding { Unset, Identity, Other };
  int64_t content_length = -1;  // a valid Content-Length the handler set, else -1
  Coding transfer_coding = Coding::Unset;
  bool connection_close = false;       // "Connection: close"
  bool has_date = false;
  bool prefix_trailers = false;        // "Trailer:Name" fields set before the status
  std::vector<std::string> declared;   // names announced in "Trailer"
};

// Appends "Name: value\r\n"; line breaks in values become spaces so a value
// can never start a header of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value);

// Appends the status line and the handler's fields, except the framing ones
// (Content-Length, Transfer-Encoding, Connection close/keep-alive), which
// AppendFraming writes once the framing is chosen.
HandlerFields AppendStatusAndFields(std::string& out, int code, const Header& h);

struct FramingInput {
  int status = 200;
  bool is_head = false;
  // The handler has returned: what it buffered is the whole body.
  bool final = false;
  size_t buffered = 0;
  bool http11 = true;      // the request was HTTP/1.1
  bool keep_alive = true;  // the client and the server both allow another request
};

struct Framing {
  ResponseFraming framing = ResponseFraming::None;
  int64_t content_length = -1;  // announced, or -1
  bool close = false;           // the connection ends after this reply
};

// Chooses the framing and appends its fields, Date when the handler set
// none, and the empty line that ends the head.
Framing AppendFraming(std::string& out, const HandlerFields& hf, const FramingInput& in);

// Appends the trailer fields: the declared names' values in h, then every
// "Trailer:Name" field.
void AppendTrailers(std::string& out, const Header& h, const std::vector<std::string>& declared);

// A complete plain-text reply that closes the connection, for requests
// refused before a handler saw them: "400 Bad Request" as status and body.
std::string RefusalResponse(std::string_view status_and_text);

// The Date header value, formatted once per second per thread.
std::string_view CachedDate();

}  // namespace tarnwick::net::http1
