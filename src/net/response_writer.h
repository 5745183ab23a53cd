#pragma once
// The reply side of a request, shaped like Go's http.ResponseWriter plus its
// Flusher: a header set to fill before the status is written, the status, body
// writes, explicit flushes, trailers, and Abort for a reply that cannot be
// completed.
//
// Framing follows Go's server: a handler that sets Content-Length gets exactly
// that; a handler that writes less than the response buffer (32 KiB) and
// returns without flushing gets a Content-Length computed for it; otherwise
// the body is sent chunked. Trailers are declared with the "Trailer" header
// before the status is written and then set in Header() once the body is
// done; names not declared can still be sent as trailers by setting them in
// Header() with the TrailerPrefix ("Trailer:Name") after a flush.
#include <cstdint>
#include <exception>
#include <functional>
#include <string_view>

#include "base/io.h"
#include "net/header.h"
#include "net/request.h"

namespace tarnwick::net {

inline constexpr std::string_view TrailerPrefix = "Trailer:";

// Writes after an abort, after the connection broke, or past a declared
// Content-Length fail with these.
inline const base::Error ErrAborted = base::Error::New("http: response aborted");
inline const base::Error ErrBodyNotAllowed = base::Error::New("http: request method or response status code does not allow body");
inline const base::Error ErrContentLength = base::Error::New("http: wrote more than the declared Content-Length");
// SendFile cannot take this reply; nothing was sent and the bytes are to be
// written instead.
inline const base::Error ErrSendFileUnsupported = base::Error::New("http: reply cannot be sent from a file");

class ResponseWriter : public base::Writer {
 public:
  // The header set sent with the status. Changes after WriteHeader (or the
  // first Write) do not reach the client, except trailers.
  virtual net::Header& Header() = 0;
  // Sends the status (once; later calls are ignored). Write calls it with
  // 200 when the handler did not.
  virtual void WriteHeader(int code) = 0;
  // Writes body bytes; on HEAD requests and bodiless statuses the bytes are
  // discarded (HEAD) or refused (ErrBodyNotAllowed).
  base::IOResult Write(std::string_view data) override = 0;
  // Sends the status, headers and buffered body bytes now; the body becomes
  // chunked unless a Content-Length was set.
  virtual base::Status Flush() = 0;
  // Gives up on the reply: nothing more is sent and the connection is reset,
  // so the client never takes a partial body for a complete one.
  virtual void Abort() = 0;
  // Sends count bytes of the open file fd from offset as body bytes, without
  // copying them through the process. Only a reply with a declared
  // Content-Length on a plain connection can; any other fails with
  // ErrSendFileUnsupported before anything is sent, and the caller writes
  // the bytes instead. The bytes count against the Content-Length as
  // written ones do; a file that ends before count fails the send.
  virtual base::Status SendFile(int fd, int64_t offset, int64_t count) {
    (void)fd, (void)offset, (void)count;
    return base::Fail(ErrSendFileUnsupported);
  }
  // True once WriteHeader ran (directly or through Write).
  virtual bool WroteHeader() const = 0;
  // The wrapped writer for wrappers (Go's Unwrap), or nullptr.
  virtual ResponseWriter* Unwrap() { return nullptr; }
};

// A wrapper that forwards everything but SendFile; middleware derives from
// it and overrides what it observes. A wrapper that counts or transforms
// the body must see every byte, so sending from a file passes through only
// a wrapper that overrides SendFile itself.
class ResponseWriterWrapper : public ResponseWriter {
 public:
  explicit ResponseWriterWrapper(ResponseWriter& inner) : inner_(inner) {}
  net::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override { inner_.WriteHeader(code); }
  base::IOResult Write(std::string_view data) override { return inner_.Write(data); }
  base::Status Flush() override { return inner_.Flush(); }
  void Abort() override { inner_.Abort(); }
  bool WroteHeader() const override { return inner_.WroteHeader(); }
  ResponseWriter* Unwrap() override { return &inner_; }

 protected:
  ResponseWriter& inner_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Thrown to abandon a response from deep inside a handler (Go's
// panic(http.ErrAbortHandler)): recovery layers let it pass without logging
// and the server aborts the response.
class AbortResponse final : public std::exception {
 public:
  const char* what() const noexcept override { return "net/http: abort Handler"; }
};

// The plain-text error reply: drops any Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", writes
// code and then message with one newline (Go's http.Error).
void Error(ResponseWriter& w, std::string_view message, int code);
// "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

}  // namespace tarnwick::net
