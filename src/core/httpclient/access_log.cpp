#include "core/httpclient/access_log.h"

#include "base/url.h"

namespace tarnwick::httpclient {

namespace {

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
    if (!resp) e.Error = u ? accesslog::ErrorWithoutSecrets(resp.error().Message(), *u) : resp.error().Message();
    if (base::Status s = accessLog_->Write(std::move(e)); !s) {
      logger_.Error("failed to write access log", {{"error", s.error()}});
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
