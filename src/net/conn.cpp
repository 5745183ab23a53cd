#include "net/conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/io.h"
#include "base/log.h"
#include "net/http1_codec.h"
#include "net/response_controller.h"
#include "net/response_framing.h"
#include "net/status.h"

namespace tarnwick::net {

namespace {

// Unread request body the server reads and discards after the reply to keep
// the connection; a longer rest is cheaper to drop along with it.
constexpr size_t kMaxDrain = 256 * 1024;
// How long that discarding may wait for the client.
constexpr auto kDrainWait = std::chrono::milliseconds(500);
// How long a closing connection reads and drops what the client still sends.
constexpr auto kLingerWait = std::chrono::milliseconds(500);

const base::Error ErrBodyReadAfterClose = base::Error::New("http: invalid Read on closed Body");

// The moment a limit of d from now runs out; a limit of zero or less never
// does.
base::MonoTime deadlineAfter(base::Duration d) {
  return d > base::Duration::zero() ? base::MonoNow() + d : base::MonoTime::max();
}

class ConnWriter;

class BodyReader final : public base::ReadCloser {
 public:
  BodyReader(Conn& c, http1::BodyDecoder& d, base::MonoTime deadline, size_t limit)
      : c_(c), d_(d), deadline_(deadline), limit_(limit) {}

  void setWriter(ConnWriter* w) { w_ = w; }
  void setDeadline(base::MonoTime t) { deadline_ = t; }
  bool done() const { return d_.done(); }
  bool broken() const { return static_cast<bool>(err_); }
  bool expectContinue = false;
  bool sent100 = false;

  base::IOResult Read(std::span<char> buf) override;
  base::Status Close() override {
    closed_ = true;
    return {};
  }
  // Reads and drops what is left of the body, up to max bytes, waiting for
  // the client until deadline.
  bool drain(size_t max, base::MonoTime deadline);
  // Drops what is left of the body from the bytes already read.
  void drainBuffered();

 private:
  Conn& c_;
  http1::BodyDecoder& d_;
  base::MonoTime deadline_;
  size_t limit_;
  ConnWriter* w_ = nullptr;
  bool closed_ = false;
  base::Error err_;
};

class ConnWriter final : public ResponseWriter, public DeadlineSetter {
 public:
  // The reply's progress:
  //
  //   Open ──WriteHeader──▶ HeaderWritten ──commit──▶ Committed ──finish──▶ Finished
  //   (commit: a flush, a full buffer, or the handler's return)
  //   any ──Abort──▶ Aborted          any failed send ──▶ Failed
  enum class State { Open, HeaderWritten, Committed, Finished, Aborted, Failed };

  ConnWriter(Conn& c, Request& req, bool keep_alive, std::optional<base::MonoTime> deadline)
      : c_(c), req_(req), is_head_(req.Method == "HEAD"), keep_alive_(keep_alive), deadline_(deadline),
        head_(threadHead()), hdr_(threadFields()) {}
  ~ConnWriter() override { hdr_.clear(); }

  net::Header& Header() override { return hdr_; }
  void WriteHeader(int code) override;
  base::IOResult Write(std::string_view data) override;
  base::Status Flush() override;
  base::Status SendFile(int fd, int64_t offset, int64_t count) override;
  void Abort() override {
    if (state_ == State::Aborted) return;
    state_ = State::Aborted;
    close_after_ = true;
    c_.close_mode = Conn::CloseMode::Reset;
  }
  bool WroteHeader() const override { return status_ != 0; }
  base::Status SetReadDeadline(base::MonoTime t) override {
    if (body_ == nullptr) return base::Fail(ErrNotSupported);
    body_->setDeadline(t);
    return {};
  }
  base::Status SetWriteDeadline(base::MonoTime t) override {
    if (t == base::MonoTime::max()) deadline_.reset();
    else deadline_ = t;
    return {};
  }
  void setBody(BodyReader* b) { body_ = b; }

  // Completes the reply once the handler has returned.
  void finish();
  // Nothing more may be sent ahead of the reply (a 100 Continue).
  bool committed() const { return state_ >= State::Committed; }
  bool aborted() const { return state_ == State::Aborted; }
  bool closeAfter() const { return close_after_ || state_ == State::Failed; }
  void setCloseAfter() { close_after_ = true; }
  base::Status send100();

 private:
  void commit(bool final);
  base::Status sendBody(std::string_view extra, bool last, int flags = 0);
  char* buf() {
    if (!buf_) buf_ = ResponseBuffers().Get();
    return buf_.data();
  }
  base::Status fail(const base::Error& e) {
    state_ = State::Failed;
    close_after_ = true;
    err_ = e;
    return base::Fail(e);
  }

  Conn& c_;
  Request& req_;
  int status_ = 0;
  bool is_head_;
  bool keep_alive_;
  bool close_after_ = false;
  std::optional<base::MonoTime> deadline_;
  BodyReader* body_ = nullptr;
  State state_ = State::Open;
  http1::HandlerFields fields_;
  http1::ResponseFraming framing_ = http1::ResponseFraming::None;
  int64_t written_ = 0;  // body bytes accepted from the handler
  size_t blen_ = 0;      // buffered body bytes (counted only, on HEAD)
  // The reply's head as it is put together: a buffer of the serving thread,
  // which serves one request at a time, so no reply allocates its own.
  static std::string& threadHead() {
    thread_local std::string head;
    if (head.capacity() > 16 * 1024) std::string().swap(head);  // after an unusually large one
    head.clear();
    return head;
  }
  // The handler's reply fields, likewise the serving thread's: cleared after
  // each reply, the list keeps its room for the next one.
  static net::Header& threadFields() {
    thread_local net::Header fields;
    fields.clear();  // whatever a writer before this one left
    return fields;
  }
  std::string& head_;
  net::Header& hdr_;
  base::BufferPool::Lease buf_;
  base::Error err_;
};

void ConnWriter::WriteHeader(int code) {
  if (state_ != State::Open) return;
  if (code < 100 || code > 999) code = StatusInternalServerError;
  if (code < 200) return;  // informational replies are not sent
  state_ = State::HeaderWritten;
  status_ = code;
  // The header set is captured now: later changes only matter as trailers.
  // Room for a usual head at once, instead of growing it field by field.
  head_.clear();
  head_.reserve(512);
  fields_ = http1::AppendStatusAndFields(head_, code, hdr_);
}

void ConnWriter::commit(bool final) {
  http1::FramingInput in;
  in.status = status_;
  in.is_head = is_head_;
  in.final = final;
  in.buffered = blen_;
  in.http11 = req_.ProtoAtLeast(1, 1);
  in.keep_alive = keep_alive_ && !close_after_ && !c_.server().shutting.load(std::memory_order_relaxed);
  http1::Framing f = http1::AppendFraming(head_, fields_, in);
  framing_ = f.framing;
  close_after_ = f.close;
  state_ = State::Committed;
}

// Sends whatever is pending: the head if not yet sent, the buffered bytes
// and extra (as one chunk when chunked), and with last the chunked terminator.
base::Status ConnWriter::sendBody(std::string_view extra, bool last, int flags) {
  iovec iov[6];
  int n = 0;
  std::string tail;
  char chunk_head[24];
  const bool chunked = framing_ == http1::ResponseFraming::Chunked;
  if (!head_.empty()) iov[n++] = {head_.data(), head_.size()};
  size_t body_len = framing_ != http1::ResponseFraming::None ? blen_ + extra.size() : 0;
  if (body_len > 0) {
    if (chunked) {
      int k = std::snprintf(chunk_head, sizeof chunk_head, "%zx\r\n", body_len);
      iov[n++] = {chunk_head, static_cast<size_t>(k)};
    }
    if (blen_ > 0) iov[n++] = {buf_.data(), blen_};
    if (!extra.empty()) iov[n++] = {const_cast<char*>(extra.data()), extra.size()};
    if (chunked) tail.append("\r\n");
  }
  if (last && chunked) {
    tail.append("0\r\n");
    http1::AppendTrailers(tail, hdr_, fields_.declared);
    tail.append("\r\n");
  }
  if (!tail.empty()) iov[n++] = {tail.data(), tail.size()};
  blen_ = 0;
  base::Status st;
  if (n > 0) st = c_.io().SendAll(iov, n, deadline_, flags);
  head_.clear();
  if (!st) return fail(st.error());
  return {};
}

base::IOResult ConnWriter::Write(std::string_view data) {
  if (state_ == State::Aborted) return {0, ErrAborted};
  if (state_ == State::Failed) return {0, err_};
  if (status_ == 0) WriteHeader(StatusOK);
  if (!BodyAllowedForStatus(status_)) return {0, ErrBodyNotAllowed};
  if (data.empty()) return {0, {}};
  const int64_t declared = fields_.content_length;
  if (declared >= 0 && written_ + static_cast<int64_t>(data.size()) > declared) return {0, ErrContentLength};
  written_ += static_cast<int64_t>(data.size());
  if (is_head_) {
    if (!committed()) {
      if (blen_ + data.size() < kResponseBufferSize) {
        blen_ += data.size();
      } else {
        blen_ = 0;
        commit(false);
        if (auto st = sendBody({}, false); !st) return {0, st.error()};
      }
    }
    return {data.size(), {}};
  }
  if (blen_ + data.size() < kResponseBufferSize) {
    std::memcpy(buf() + blen_, data.data(), data.size());
    blen_ += data.size();
    return {data.size(), {}};
  }
  if (!committed()) commit(false);
  if (auto st = sendBody(data, false); !st) return {0, st.error()};
  return {data.size(), {}};
}

base::Status ConnWriter::Flush() {
  if (state_ == State::Aborted) return base::Fail(ErrAborted);
  if (state_ == State::Failed) return base::Fail(err_);
  if (status_ == 0) WriteHeader(StatusOK);
  if (!committed()) {
    if (is_head_) blen_ = 0;
    commit(false);
  }
  return sendBody({}, false);
}

base::Status ConnWriter::SendFile(int fd, int64_t offset, int64_t count) {
  if (state_ == State::Aborted) return base::Fail(ErrAborted);
  if (state_ == State::Failed) return base::Fail(err_);
  if (status_ == 0) WriteHeader(StatusOK);
  if (!BodyAllowedForStatus(status_)) return base::Fail(ErrBodyNotAllowed);
  // Only a body of announced length goes out straight from a file: chunked
  // framing would need its own bytes between the file's, and a reply to
  // HEAD sends no body at all.
  const int64_t declared = fields_.content_length;
  if (is_head_ || declared < 0 || fields_.transfer_coding == http1::HandlerFields::Coding::Other) {
    return base::Fail(ErrSendFileUnsupported);
  }
  if (count <= 0) return {};
  if (written_ + count > declared) return base::Fail(ErrContentLength);
  if (!committed()) commit(false);
  if (framing_ != http1::ResponseFraming::Length) return base::Fail(ErrSendFileUnsupported);
  written_ += count;
  // The head and anything buffered go first, held back by MSG_MORE so they
  // share packets with the file's first bytes.
  if (!head_.empty() || blen_ > 0) {
    if (auto st = sendBody({}, false, MSG_MORE); !st) return st;
  }
  if (auto st = c_.io().SendFile(fd, offset, count, deadline_); !st) return fail(st.error());
  return {};
}

base::Status ConnWriter::send100() {
  return c_.io().SendAll("HTTP/1.1 100 Continue\r\n\r\n", deadline_);
}

void ConnWriter::finish() {
  if (state_ == State::Aborted || state_ == State::Failed) return;
  if (status_ == 0) WriteHeader(StatusOK);
  if (!committed()) {
    commit(true);
    if (is_head_) blen_ = 0;
  }
  if (!sendBody({}, true)) return;
  state_ = State::Finished;
  // A short body: the client must see it end.
  if (fields_.content_length >= 0 && framing_ != http1::ResponseFraming::None && written_ < fields_.content_length) {
    close_after_ = true;
  }
  buf_.Release();
}

base::IOResult BodyReader::Read(std::span<char> buf) {
  if (buf.empty()) return {};
  if (closed_) return {0, ErrBodyReadAfterClose};
  if (d_.done()) return {0, base::ErrEOF};
  if (err_) return {0, err_};
  if (expectContinue && !sent100) {
    sent100 = true;
    if (w_ && !w_->committed()) {
      if (auto st = w_->send100(); !st) {
        err_ = st.error();
        return {0, err_};
      }
    }
  }
  ConnIO& io = c_.io();
  for (;;) {
    if (!io.buffered().empty()) {
      auto step = d_.Decode(io.buffered(), buf.data(), buf.size());
      io.consume(step.used);
      if (d_.failed()) {
        err_ = base::Error::New(fmt::format("http: malformed request body: {}", d_.error()));
        return {step.produced, err_};
      }
      if (d_.done()) return {step.produced, step.produced > 0 ? base::Error{} : base::ErrEOF};
      if (step.produced > 0) return {step.produced, {}};
      if (step.used > 0) continue;
    }
    auto r = io.Fill(deadline_, limit_);
    if (r.err) {
      err_ = base::Is(r.err, base::ErrEOF) ? base::ErrUnexpectedEOF : r.err;
      return {0, err_};
    }
  }
}

void BodyReader::drainBuffered() {
  ConnIO& io = c_.io();
  while (!d_.done() && !d_.failed() && !io.buffered().empty()) {
    auto step = d_.Decode(io.buffered(), nullptr, SIZE_MAX);
    io.consume(step.used);
    if (step.used == 0) break;
  }
}

bool BodyReader::drain(size_t max, base::MonoTime deadline) {
  if (d_.done()) return true;
  if (err_ || closed_) return false;
  ConnIO& io = c_.io();
  size_t total = 0;
  for (;;) {
    if (!io.buffered().empty()) {
      auto step = d_.Decode(io.buffered(), nullptr, max - total);
      io.consume(step.used);
      total += step.produced;
      if (d_.failed()) return false;
      if (d_.done()) return true;
      if (total >= max) return false;
      if (step.used > 0) continue;
    }
    if (io.Fill(std::min(deadline, deadline_), limit_).err) return false;
  }
}

}  // namespace

// The request's context, made when first asked for. Derived from the
// caller's base context directly, not from a server-wide cancellable one:
// every request registering with one shared parent would serialise on its
// lock. Close cancels the requests one by one instead.
class Conn::RequestScope final : public RequestContextSource {
 public:
  explicit RequestScope(Conn& c) : c_(c) {}

  const base::Context& RequestContext() override {
    if (made_.load(std::memory_order_acquire)) return ctx_;
    // Under the lock the hang-up watcher and Close take, so a client that
    // left or a server that closed before this cancels it at once.
    std::lock_guard lk(c_.mu);
    if (!made_.load(std::memory_order_relaxed)) {
      auto [ctx, cancel] = base::WithCancel(c_.srv_.opts.BaseContext);
      ctx_ = std::move(ctx);
      c_.cancel = cancel;
      if (c_.peer_gone || c_.srv_.closed.load()) cancel();
      made_.store(true, std::memory_order_release);
    }
    return ctx_;
  }

  // The handler returned: what it started under the context ends now.
  void end() {
    if (!made_.load(std::memory_order_acquire)) return;
    base::CancelFunc cancel;
    {
      std::lock_guard lk(c_.mu);
      cancel = std::exchange(c_.cancel, base::CancelFunc());
    }
    cancel();
  }

 private:
  Conn& c_;
  std::atomic<bool> made_{false};
  base::Context ctx_;
};

struct Conn::PendingHead {
  Request req;
  std::optional<http1::RequestHeadParser> parser;
  base::MonoTime deadline;       // for the head, from its first byte
  base::MonoTime body_deadline;  // for the body, from the head's first byte
};

// A served request's object goes back to its thread, which hands it to the
// next request it reads, whichever connection that is: the request and its
// field list are then allocated once per worker rather than once per
// request, and an idle connection holds none.
std::unique_ptr<Conn::PendingHead>& Conn::spareHead() {
  thread_local std::unique_ptr<PendingHead> spare;
  return spare;
}

void Conn::startHead(size_t max_head_bytes, base::MonoTime deadline, base::MonoTime body_deadline) {
  if (auto& spare = spareHead()) head_ = std::move(spare);
  else head_ = std::make_unique<PendingHead>();
  head_->parser.emplace(head_->req, max_head_bytes);
  head_->deadline = deadline;
  head_->body_deadline = body_deadline;
}

void Conn::endHead() {
  if (!head_) return;
  auto& spare = spareHead();
  if (spare) {
    head_.reset();
    return;
  }
  head_->parser.reset();
  head_->req.Reset();
  spare = std::move(head_);
}

Conn::Conn(ServerShared& srv, base::UniqueFd fd, std::string remote)
    : srv_(srv), io_(std::move(fd)), remote_(std::move(remote)) {}
Conn::~Conn() { srv_.idle.Remove(*this); }

void Conn::setState(State s) { state.store(s, std::memory_order_relaxed); }

void Conn::refuse(std::string_view status_and_text) {
  (void)io_.SendAll(http1::RefusalResponse(status_and_text), base::MonoNow() + std::chrono::seconds(1));
  close_mode = CloseMode::Linger;
}

PooledConn::Next Conn::linger(bool start) {
  if (start) {
    ::shutdown(io_.fd(), SHUT_WR);
    setState(State::Closing);
    lingering_ = true;
    linger_until_ = base::MonoNow() + kLingerWait;
    linger_left_ = kMaxDrain;
  }
  while (linger_left_ > 0 && base::MonoNow() < linger_until_) {
    auto r = io_.DiscardNow(linger_left_);
    if (base::Is(r.err, ErrWouldBlock)) {
      parked_until.store(MonoTicks(linger_until_), std::memory_order_relaxed);
      return Next::Park;
    }
    if (r.err) break;
    linger_left_ -= std::min(r.n, linger_left_);
  }
  close_mode = CloseMode::Orderly;
  return Next::Close;
}

void Conn::CloseNow(bool reset) {
  if (reset || close_mode == CloseMode::Reset) io_.SetResetOnClose();
  // Shutdown, Close and the sweep touch the descriptor under this lock.
  std::lock_guard lk(mu);
  state = State::Closing;
  io_.Close();
}

int64_t Conn::idleParkLimit() const {
  const ServerOptions& o = srv_.opts;
  // As Go's server: no idle limit of its own means the read limit applies.
  const base::Duration idle = o.IdleTimeout == base::Duration::zero() ? o.ReadTimeout : o.IdleTimeout;
  return idle > base::Duration::zero() ? MonoTicks(base::MonoNow() + idle) : INT64_MAX;
}

PooledConn::Next Conn::Serve() {
  // Taken up again: no longer one to close for room.
  srv_.idle.Remove(*this);
  if (lingering_) return linger(false);
  const ServerOptions& o = srv_.opts;
  // The read buffer holds at most one line of a head beyond the head limit,
  // enough for the codec to see a head is too large.
  const size_t limit = o.MaxHeaderBytes + 1;
  auto parkIdle = [&] {
    io_.ReleaseBufferIfEmpty();
    parked_until.store(idleParkLimit(), std::memory_order_relaxed);
    // A connection not yet answered is left alone: its client may be
    // sending its first request this moment and would not retry it.
    if (answered_) srv_.idle.Add(*this);
    return Next::Park;
  };
  // The first look reads: the connection was reported readable. After a
  // reply with nothing more buffered, it goes back to wait parked without a
  // read that would only find nothing, unless the last read filled the
  // buffer and so may have left bytes behind, or the peer's end was
  // reported: no new event would announce either.
  bool may_read = true;

  for (;;) {
    if (!head_) {
      // Between requests: idle, and closable by a graceful shutdown. Both
      // sides store and then load, sequentially consistent: either this
      // loop sees the shutdown begun or the shutdown sees this connection
      // idle, never neither.
      state.store(State::Idle, std::memory_order_seq_cst);
      if (srv_.shutting.load(std::memory_order_seq_cst)) break;
      if (io_.buffered().empty() || !io_.hasBuffer()) {
        if (!may_read && io_.drained() && !input_ended.load(std::memory_order_relaxed)) return parkIdle();
        auto r = io_.FillNow(limit);
        if (base::Is(r.err, ErrWouldBlock)) return parkIdle();  // woken for nothing
        if (r.err) break;
      }
      setState(State::ReadingHead);
      const base::MonoTime body_deadline = deadlineAfter(o.ReadTimeout);
      startHead(o.MaxHeaderBytes,
                o.ReadHeaderTimeout > base::Duration::zero() ? deadlineAfter(o.ReadHeaderTimeout) : body_deadline,
                body_deadline);
    }
    may_read = false;

    // Read the head; while it is incomplete and nothing more is there, the
    // connection waits parked until more arrives or its read limit ends.
    http1::RequestHeadParser& parser = *head_->parser;
    bool closing = false;
    while (!parser.done() && parser.state() != http1::RequestHeadParser::State::Refused) {
      io_.consume(parser.Feed(io_.buffered()));
      if (parser.done() || parser.state() == http1::RequestHeadParser::State::Refused) break;
      if (base::MonoNow() >= head_->deadline) {
        closing = true;
        break;
      }
      auto r = io_.FillNow(limit);
      if (base::Is(r.err, ErrWouldBlock)) {
        parked_until.store(head_->deadline == base::MonoTime::max() ? INT64_MAX : MonoTicks(head_->deadline),
                           std::memory_order_relaxed);
        return Next::Park;
      }
      if (r.err) {
        closing = true;
        break;
      }
    }
    if (closing) break;
    if (!parser.done()) {
      refuse(parser.refusal().text);
      break;
    }

    Request& req = head_->req;
    req.RemoteAddr = remote_;
    setState(State::Handling);
    http1::BodyDecoder decoder(parser.framing(), req.ContentLength, &req.Trailer, o.MaxHeaderBytes);
    BodyReader body(*this, decoder, head_->body_deadline, limit);
    body.expectContinue = parser.expectContinue();
    req.Body = &body;
    std::optional<base::MonoTime> write_deadline;
    if (o.WriteTimeout > base::Duration::zero()) write_deadline = base::MonoNow() + o.WriteTimeout;
    ConnWriter w(*this, req, parser.keepAlive(), write_deadline);
    body.setWriter(&w);
    w.setBody(&body);

    RequestScope scope(*this);
    req.SetContextSource(&scope);

    try {
      srv_.handler(w, req);
    } catch (const AbortResponse&) {
      w.Abort();
    } catch (const std::exception& e) {
      base::DefaultLogger().Error("http: panic serving " + remote_, {{"error", std::string_view(e.what())}});
      if (!w.WroteHeader()) Error(w, StatusText(StatusInternalServerError), StatusInternalServerError);
      else w.Abort();
    } catch (...) {
      base::DefaultLogger().Error("http: panic serving " + remote_, {{"error", "unknown exception"}});
      if (!w.WroteHeader()) Error(w, StatusText(StatusInternalServerError), StatusInternalServerError);
      else w.Abort();
    }
    scope.end();
    if (w.aborted()) break;

    // An unread body must be consumed before the next request can be read.
    // What has arrived already is dropped now; a client still waiting for
    // "100 Continue" never sends the rest, and a large rest is cheaper to
    // drop along with the connection. Any other rest is drained after the
    // reply, so a client that is slow to send it does not hold the reply up.
    bool drain_after = false;
    if (!body.done()) body.drainBuffered();
    if (!body.done()) {
      const bool long_rest = decoder.remainingLength() > kMaxDrain;
      if ((body.expectContinue && !body.sent100) || body.broken() || decoder.failed() || long_rest) {
        w.setCloseAfter();
      } else {
        drain_after = true;
      }
    }
    w.finish();
    if (w.aborted() || w.closeAfter()) {
      if (!body.done()) close_mode = CloseMode::Linger;
      break;
    }
    if (drain_after) {
      setState(State::Draining);
      if (!body.drain(kMaxDrain, base::MonoNow() + kDrainWait)) {
        close_mode = CloseMode::Linger;
        break;
      }
    }
    answered_ = true;
    endHead();
  }
  endHead();
  if (close_mode == CloseMode::Linger) return linger(true);
  return Next::Close;
}

}  // namespace tarnwick::net
