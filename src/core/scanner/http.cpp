/*
 * Talks to one scanner over HTTP: Scan encodes the Request as a JSON object with EncodeRequest,
 * POSTs it with the configured headers and, on status 200, reads at most kMaxVerdictBytes through
 * readVerdictBody and decodes it with DecodeVerdict. Decoding is driven by a schema: kVerdict and
 * kFinding describe the members, and verdictVisitor fills a Result from callbacks keyed by record
 * address and field index. Transport errors, other statuses and bad bodies come back as failures,
 * never as verdicts.
 */
#include "core/scanner/http.h"

#include <fmt/format.h>

#include "base/json_decode.h"
#include "base/text.h"
#include "base/url.h"

namespace tarnwick::scanner {
namespace {

namespace json = base::json;

// A verdict is a few small members; a scanner that sends more than this
// before its first JSON value ends is answering badly.
constexpr size_t kMaxVerdictBytes = 1 << 20;

// These values index kFindingFields, so both must keep the same order; the same holds for the
// verdict enum below.
enum { fSeverity, fTitle, fDescription };
const json::Field kFindingFields[] = {{"severity", json::Type::String},
                                      {"title", json::Type::String},
                                      {"description", json::Type::String}};
// The visitor tells records apart by address, so the schema objects must be these very objects.
const json::Record kFinding{kFindingFields};

enum { fAllowed, fReason, fFindings };
const json::Field kVerdictFields[] = {{"allowed", json::Type::Bool},
                                      {"reason", json::Type::String},
                                      {"findings", json::Type::Array, &kFinding}};
const json::Record kVerdict{kVerdictFields};

class verdictVisitor final : public json::Visitor {
 public:
  scanner::Result res;

  void Bool(const json::Record& rec, int f, bool v) override {
    // A body without "allowed" leaves the default false, so it refuses.
    if (&rec == &kVerdict && f == fAllowed) res.Allowed = v;
  }
  void String(const json::Record& rec, int f, std::string_view v) override {
    if (&rec == &kVerdict && f == fReason) {
      res.Reason = v;
    } else if (&rec == &kFinding && !res.Findings.empty()) {
      Finding& fd = res.Findings.back();
      switch (f) {
        case fSeverity: fd.Severity = v; break;
        case fTitle: fd.Title = v; break;
        case fDescription: fd.Description = v; break;
      }
    }
  }
  void Null(const json::Record& rec, int f) override {
    // A null "findings" means no findings.
    if (&rec == &kVerdict && f == fFindings) res.Findings.clear();
  }
  void BeginArray(const json::Record& rec, int f) override {
    // A repeated member replaces the earlier list rather than adding to it.
    if (&rec == &kVerdict && f == fFindings) res.Findings.clear();
  }
  void BeginObject(const json::Record&, int, const json::Record& obj) override {
    // Each finding object adds a blank Finding that the string callbacks then fill.
    if (&obj == &kFinding) res.Findings.emplace_back();
  }
};

// Reads until EOF or until kMaxVerdictBytes are held, whichever is first.
base::Result<std::string> readVerdictBody(base::Reader& r) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < kMaxVerdictBytes) {
    // want never exceeds what is left of the limit, so a 1.5 MiB body yields exactly its first 1
    // MiB with no error, and decoding then decides.
    size_t want = std::min(sizeof buf, kMaxVerdictBytes - out.size());
    auto [n, err] = r.Read(std::span<char>(buf, want));
    // Bytes that come with an error, EOF included, are kept before the error is looked at.
    out.append(buf, n);
    if (base::Is(err, base::ErrEOF)) break;
    if (err) return base::Fail(err);
  }
  return out;
}

}  // namespace

HTTPScanner::HTTPScanner(std::string name, std::string url, std::map<std::string, std::string> headers)
    : name_(std::move(name)), url_(std::move(url)), headers_(std::move(headers)) {
  // Redirects are followed as any ordinary HTTP client follows them, so a
  // scanner behind a redirecting front end still gets its request.
  client_.CheckRedirect = [](const net::ClientRequest&, const std::vector<net::ClientRequest>& via) -> base::Status {
    // via lists the requests already made, so the request after ten of them is refused.
    if (via.size() >= 10) return base::Fail("stopped after 10 redirects");
    return base::Ok();
  };
}

std::shared_ptr<HTTPScanner> NewHTTPScanner(std::string name, std::string url,
                                            std::map<std::string, std::string> headers) {
  return std::make_shared<HTTPScanner>(std::move(name), std::move(url), std::move(headers));
}

std::string EncodeRequest(const Request& req) {
  std::string out;
  out.reserve(256 + req.FetchURL.size());
  auto member = [&out](std::string_view key, std::string_view value) {
    // The first member opens the object; every later one is preceded by a comma.
    out += out.empty() ? "{" : ",";
    base::AppendJSONString(out, key);
    out += ':';
    base::AppendJSONString(out, value);
  };
  member("ecosystem", req.Ecosystem);
  member("name", req.Name);
  member("version", req.Version);
  member("filename", req.Filename);
  member("purl", req.PURL);
  member("content_type", req.ContentType);
  // Size is written as a bare number; out already holds members, so it always needs the comma.
  out += fmt::format(",\"size\":{}", req.Size);
  member("fetch_url", req.FetchURL);
  out += '}';
  return out;
}

base::Result<scanner::Result> DecodeVerdict(std::string_view body) {
  // An empty or whitespace-only body is reported as ErrEOF.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::Fail(base::ErrEOF);
  // Only the first value counts; whatever a scanner sends after it is not
  // part of its verdict.
  json::Scanner first(body);
  // Finds where the first value ends; a malformed first value fails here.
  if (auto st = first.SkipValue(); !st) return base::Fail(st.error());
  verdictVisitor v;
  // Only that prefix is decoded, so trailing bytes cannot fail the verdict.
  if (auto st = json::Decode(body.substr(0, first.Offset()), kVerdict, v); !st) return base::Fail(st.error());
  return std::move(v.res);
}

base::Result<scanner::Result> HTTPScanner::Scan(const base::Context& ctx, const Request& req) {
  std::string body = EncodeRequest(req);
  // Parsed only to fail early with context; the parsed value is not used again.
  if (auto u = base::ParseURL(url_); !u) return base::Fail(u.error(), "build scan request");

  net::ClientRequest hreq = net::NewClientRequest(ctx, "POST", url_);
  hreq.SetBody(std::move(body));
  hreq.Header.Set("Content-Type", "application/json");
  // Set replaces, so a configured Content-Type overrides the one above.
  for (const auto& [name, value] : headers_) hreq.Header.Set(net::CanonicalHeaderKey(name), value);

  auto resp = client_.Do(hreq);
  if (!resp) return base::Fail(resp.error(), fmt::format("calling scanner {}", base::Quote(name_)));
  // Closes the body on every return from here on.
  struct closer {
    base::ReadCloser& body;
    ~closer() { (void)body.Close(); }
  } closeBody{*resp->Body};

  // Any status but 200 fails, other 2xx codes included, and the body is not read.
  if (resp->StatusCode != 200) {
    return base::Failf("scanner {} returned status {}", base::Quote(name_), resp->StatusCode);
  }
  auto raw = readVerdictBody(*resp->Body);
  if (!raw) return base::Fail(raw.error(), fmt::format("decoding scanner {} response", base::Quote(name_)));
  auto verdict = DecodeVerdict(*raw);
  if (!verdict) return base::Fail(verdict.error(), fmt::format("decoding scanner {} response", base::Quote(name_)));
  // The visitor never sets these; the group fills them only for its own blocks.
  verdict->ScannerName.clear();
  verdict->InfraError = false;
  return verdict;
}

}  // namespace tarnwick::scanner
