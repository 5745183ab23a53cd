#pragma once
// One response form for every JSON endpoint of the server, and one error
// body, so clients can parse any failure the same way.
#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

#include "base/result.h"
#include "net/response_writer.h"

namespace tarnwick::server {

// The body of every JSON error: {"code":"NOT_FOUND","message":"package not found"}.
struct ErrorResponse {
  std::string Code;     // upper case, underscore-joined
  std::string Message;  // short and lower case, or the underlying error's text
};

// The JSON text of value as the server writes it: compact; "<", ">" and "&"
// inside strings escaped; floats in their shortest form; members in the
// order the object holds them (build tables in key order). NaN and the
// infinities cannot be written and fail.
base::Result<std::string> encodeJSON(const boost::json::value& value);

// Content-Type "application/json" and the encoded value plus a newline. A
// value that cannot be encoded is answered 500 "INTERNAL_ERROR" "failed to
// encode response" instead, and nothing of the value is sent.
//
// The status is status when it is not 0, else whatever the caller already
// wrote, else 200. Pass a status such as 201 here rather than calling
// WriteHeader first: a header written before this call is already on its
// way without the Content-Type, and an unencodable value could then no
// longer be answered 500.
void writeJSON(net::ResponseWriter& w, const boost::json::value& value, int status = 0);

// Content-Type "application/json", the status, then the ErrorResponse. A
// body that cannot be written is not reported anywhere.
void writeError(net::ResponseWriter& w, int status, std::string_view code, std::string_view message);

// When err says the database or the storage cannot be used now, answers
// 503 with Retry-After and {"code":"DATABASE_UNAVAILABLE","message":
// "database unavailable"} (STORAGE_UNAVAILABLE, STORAGE_FULL), counts the
// request against the outage (logged once for all of them, store/outage.h)
// and returns true: a client can tell "come back later" from a fault.
// Otherwise writes nothing and returns false.
bool writeUnavailable(net::ResponseWriter& w, const base::Error& err);

}  // namespace tarnwick::server
