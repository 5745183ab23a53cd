#include "core/httpclient/access_log.h"

#include "base/url.h"
#include "net/buffered_body.h"

namespace tarnwick::httpclient {

namespace {

// Where an entry goes once its bytes are known.
struct entrySink {
  accesslog::Logger* accessLog;
  base::Logger logger;
  void write(accesslog::Entry e) const {
    if (base::Status s = accessLog->Write(std::move(e)); !s) {
      logger.Error("failed to write access log", {{"error", s.error()}});
    }
  }
};

// A response body that counts the bytes read through it and writes the
// request's entry, with that count, when it is closed or dropped: the
// entry of a tarball then says how much of it came down.
class countedBody : public base::ReadCloser {
 public:
  countedBody(base::ReadCloserPtr inner, accesslog::Entry e, entrySink sink)
      : inner_(std::move(inner)), entry_(std::move(e)), sink_(std::move(sink)) {}
  ~countedBody() override { finish(); }

  base::IOResult Read(std::span<char> buf) override {
    base::IOResult r = inner_->Read(buf);
    entry_.Bytes += static_cast<int64_t>(r.n);
    return r;
  }
  base::Status Close() override {
    base::Status st = inner_->Close();
    finish();
    return st;
  }

 protected:
  base::ReadCloserPtr inner_;
  accesslog::Entry entry_;

 private:
  void finish() {
    if (written_) return;
    written_ = true;
    sink_.write(std::move(entry_));
  }
  entrySink sink_;
  bool written_ = false;
};

// The same for a body read in place, which keeps that way of reading.
class countedBufferedBody final : public countedBody, public net::BufferedBody {
 public:
  countedBufferedBody(base::ReadCloserPtr inner, net::BufferedBody& buffered, accesslog::Entry e, entrySink sink)
      : countedBody(std::move(inner), std::move(e), std::move(sink)), buffered_(buffered) {}
  std::pair<std::string_view, base::Error> Peek() override { return buffered_.Peek(); }
  void Consume(size_t n) override {
    buffered_.Consume(n);
    entry_.Bytes += static_cast<int64_t>(n);
  }

 private:
  net::BufferedBody& buffered_;
};

class accessLogTransport : public net::RoundTripper {
 public:
  accessLogTransport(std::shared_ptr<net::RoundTripper> base, accesslog::Logger* log, base::Logger logger)
      : base_(base ? std::move(base) : net::DefaultTransport()), accessLog_(log), logger_(std::move(logger)) {}

  base::Result<net::Response> RoundTrip(net::ClientRequest& req) override {
    base::MonoTime start = base::MonoNow();
    // The request's fields are read first: the layer below takes its body.
    std::string method = req.Method;
    std::string url = req.URL;
    const std::string* request_id = req.Context.Value(accesslog::kRequestIDKey);
    std::string id = request_id ? *request_id : std::string();

    auto resp = base_->RoundTrip(req);

    accesslog::Entry e;
    e.Event = "upstream";
    e.RequestID = std::move(id);
    e.Method = method;
    auto u = base::ParseURL(url);
    e.URL = accesslog::URLWithoutSecrets(u ? &*u : nullptr);
    if (resp) e.StatusCode = resp->StatusCode;
    e.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(base::MonoNow() - start).count();
    entrySink sink{accessLog_, logger_};
    if (!resp) {
      e.Error = u ? accesslog::ErrorWithoutSecrets(resp.error().Message(), *u) : resp.error().Message();
      sink.write(std::move(e));
      return resp;
    }
    // Written once the body is done with, when its size is known.
    if (auto* buffered = dynamic_cast<net::BufferedBody*>(resp->Body.get())) {
      resp->Body = std::make_unique<countedBufferedBody>(std::move(resp->Body), *buffered, std::move(e), sink);
    } else {
      resp->Body = std::make_unique<countedBody>(std::move(resp->Body), std::move(e), sink);
    }
    return resp;
  }

 private:
  std::shared_ptr<net::RoundTripper> base_;
  accesslog::Logger* accessLog_;
  base::Logger logger_;
};

}  // namespace

std::shared_ptr<net::RoundTripper> NewAccessLogTransport(std::shared_ptr<net::RoundTripper> base, accesslog::Logger* log,
                                                         base::Logger logger) {
  return std::make_shared<accessLogTransport>(std::move(base), log, std::move(logger));
}

}  // namespace tarnwick::httpclient
