// The Azure Blob Storage driver: "azblob://container?protocol=http&
// domain=host:port&localemu=true", requests signed with the account's
// Shared Key, carrying a SAS token, or, when neither is configured, carrying
// a bearer token from the platform's identity (service principal, workload
// identity, managed identity); large objects uploaded as blocks and
// committed by one block list, so a failed upload commits nothing.
#include <fmt/format.h>

#include <cstdlib>

#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "net/client.h"
#include "store/storage/azure_credentials.h"
#include "store/storage/azure_signer.h"
#include "store/storage/bucket.h"
#include "store/storage/object_http.h"

namespace tarnwick::storage {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Returns the variable's value, or the fallback when it is unset or set to the empty string, so an
// empty variable falls through to the matching connection-string field.
std::string envOr(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Filled once by OpenAzureBucket and read by every request. In send a non-empty key selects Shared
// Key signing, otherwise a non-null token cache selects a bearer token, and a non-empty sas is
// appended to every URL in either case.
struct AzureConfig {
  std::string account;
  std::string key;  // base64; empty with a SAS token or anonymous access
  std::string sas;  // a SAS query without "?"
  std::string scheme, host, basePath;  // the service endpoint: scheme://host/basePath
  std::string container;
  // Bearer tokens, when there is neither a key nor a SAS token.
  std::shared_ptr<TokenCache> tokens;
};

class AzureBucket;

// Drives one blob write for NewPartWriter: PutWhole stores the blob in one request, while PutPart
// stages blocks that only Complete makes visible. It holds b_ without owning it, so the bucket
// must outlive the uploader.
class AzureUploader final : public PartUploader {
 public:
  AzureUploader(AzureBucket* b, std::string key) : b_(b), key_(std::move(key)) {}
  base::Status PutWhole(const base::Context& ctx, std::string data) override;
  base::Status Begin(const base::Context&) override { return base::Ok(); }
  base::Result<std::string> PutPart(const base::Context& ctx, int number, std::string data) override;
  base::Status Complete(const base::Context& ctx, const std::vector<std::string>& parts) override;
  // Uncommitted blocks are never visible and the service drops them, so
  // there is nothing to undo.
  void Abort(const base::Context&) override {}

 private:
  AzureBucket* b_;
  std::string key_;
};

class AzureBucket final : public Bucket {
 public:
  explicit AzureBucket(AzureConfig cfg) : cfg_(std::move(cfg)) {}

  // Callers receive a 2xx response with its body still open and must close it. Every other status
  // closes the body and becomes an error. With has_body false, no body is sent and the signed
  // content length is 0.
  base::Result<net::Response> send(const base::Context& ctx, std::string_view method, std::string_view blob,
                                   const Pairs& query, Pairs headers, std::string body, bool has_body) {
    std::string path = cfg_.basePath + "/" + cfg_.container;
    if (!blob.empty()) path += "/" + uriEncode(blob, true);
    // Both headers go into the list before signing, because the Shared Key signature covers them.
    headers.emplace_back("x-ms-date", base::FormatHTTPDate(base::Now()));
    headers.emplace_back("x-ms-version", std::string(azure::kVersion));
    std::string u = cfg_.scheme + "://" + cfg_.host + path;
    std::string sep = "?";
    for (const auto& [k, v] : query) {
      u += sep + uriEncode(k, false) + "=" + uriEncode(v, false);
      sep = "&";
    }
    // The SAS query is appended as is, already encoded, and stays out of the pairs passed to the
    // signer.
    if (!cfg_.sas.empty()) u += sep + cfg_.sas;
    auto req = net::NewClientRequest(ctx, method, u);
    for (const auto& [k, v] : headers) req.Header.Set(k, v);
    if (!cfg_.key.empty()) {
      azure::SigningRequest sr{std::string(method), path, query, headers, has_body ? static_cast<int64_t>(body.size()) : 0};
      auto auth = azure::SharedKeyAuthorization(cfg_.account, cfg_.key, sr);
      if (!auth) return base::Fail(auth.error());
      req.Header.Set("Authorization", *auth);
    } else if (cfg_.tokens) {
      auto tok = cfg_.tokens->Get(ctx);
      if (!tok) return base::Fail(tok.error(), "azblob: getting a token");
      req.Header.Set("Authorization", "Bearer " + *tok);
    }
    if (has_body) req.SetBody(std::move(body));
    auto resp = client_.Do(req);
    if (!resp) return base::Fail(redactSAS(resp.error()));
    if (resp->StatusCode >= 200 && resp->StatusCode < 300) return resp;
    // HEAD responses carry no body, so for them the error code can only come from the
    // x-ms-error-code header, and message stays empty.
    std::string text = method == "HEAD" ? "" : errorBody(*resp);
    if (resp->Body) (void)resp->Body->Close();
    std::string code(resp->Header.Get("x-ms-error-code")), message;
    (void)walkXML(text, [&](std::string_view p, std::string_view t, bool) {
      if (p == "Error/Code") code = t;
      if (p == "Error/Message") message = t.substr(0, t.find('\n'));
    });
    // When neither the header nor the XML names a code, the status line stands in for it.
    if (code.empty()) code = resp->Status;
    std::string msg = fmt::format("azblob: {} {}: {}{}{}", method, base::Quote(blob), code, message.empty() ? "" : ": ", message);
    // A 404 caused by a missing container stays a plain error, so a wrong container is not
    // reported as a missing object.
    if (resp->StatusCode == 404 && code != "ContainerNotFound") return base::Fail(base::WrapMany(msg, {ErrCodeNotFound}));
    return base::Fail(msg);
  }

  // A transport error quotes the request URL, which carries the SAS token
  // when one is configured: the token is a secret and must not reach logs.
  base::Error redactSAS(const base::Error& err) const {
    // Returns the error unchanged when there is no SAS token or the message does not contain it.
    if (cfg_.sas.empty() || err.Message().find(cfg_.sas) == std::string::npos) return err;
    std::string m = err.Message();
    for (size_t at; (at = m.find(cfg_.sas)) != std::string::npos;) m.replace(at, cfg_.sas.size(), "REDACTED");
    return base::WrapMany(std::move(m), {err});
  }

  base::Result<std::unique_ptr<BlobWriter>> NewWriter(const base::Context& ctx, std::string_view key,
                                                      const WriterOptions& opts) override {
    if (key.empty()) return base::Fail("azblob: empty key");
    return NewPartWriter(ctx, std::make_unique<AzureUploader>(this, std::string(key)), opts);
  }

  // The first GET yields the size and the stream from offset 0. The range reader calls open to
  // resume at an offset, for example off=1000 sends "x-ms-range: bytes=1000-". The lambda keeps
  // this and a copy of ctx, so the bucket must outlive the reader.
  base::Result<base::ReadCloserPtr> NewReader(const base::Context& ctx, std::string_view key) override {
    auto resp = send(ctx, "GET", key, {}, {}, {}, false);
    if (!resp) return base::Fail(resp.error());
    int64_t size = resp->ContentLength;
    // A negative length means the response gave no Content-Length, and the range reader needs the
    // total size to know where the object ends.
    if (size < 0) {
      (void)resp->Body->Close();
      return base::Fail("azblob: response without a length");
    }
    std::string k(key);
    auto open = [this, ctx, k](int64_t off) {
      return send(ctx, "GET", k, {}, {{"x-ms-range", fmt::format("bytes={}-", off)}}, {}, false);
    };
    return NewRangeReader(std::move(open), std::move(*resp), size);
  }

  base::Result<Attributes> GetAttributes(const base::Context& ctx, std::string_view key) override {
    auto resp = send(ctx, "HEAD", key, {}, {}, {}, false);
    if (!resp) return base::Fail(resp.error());
    return AttributesFromHead(*resp);
  }

  base::Status Delete(const base::Context& ctx, std::string_view key) override {
    auto resp = send(ctx, "DELETE", key, {}, {}, {}, false);
    if (!resp) return base::Fail(resp.error());
    // The delete has already succeeded by this point; the returned status is only that of closing
    // the body.
    return resp->Body->Close();
  }

  base::Result<std::string> SignedURL(const base::Context&, std::string_view key, std::string_view method,
                                      base::Duration expiry) override {
    // A SAS signature is computed from the account key, so SAS-token and bearer-token buckets
    // cannot produce one.
    if (cfg_.key.empty()) {
      return base::Fail(base::WrapMany("azblob: signing URLs needs the account key", {ErrCodeUnimplemented}));
    }
    if (method != "GET") return base::Fail(base::WrapMany("azblob: only GET URLs are signed", {ErrCodeUnimplemented}));
    // Grants read ("r") on this one blob until now plus expiry.
    auto sas = azure::BlobSAS(cfg_.account, cfg_.key, cfg_.container, key, "r", base::Now() + expiry);
    if (!sas) return base::Fail(sas.error());
    return fmt::format("{}://{}{}/{}/{}?{}", cfg_.scheme, cfg_.host, cfg_.basePath, cfg_.container,
                       uriEncode(key, true), *sas);
  }

  // Pages through the listing by marker and calls fn once per blob, at that blob's closing
  // element. cur is reset by std::exchange so that fields do not carry over from one blob to the
  // next.
  base::Status List(const base::Context& ctx, std::string_view prefix,
                    const std::function<void(ListedObject)>& fn) override {
    std::string marker;
    for (;;) {
      Pairs q = {{"restype", "container"}, {"comp", "list"}};
      if (!prefix.empty()) q.emplace_back("prefix", std::string(prefix));
      if (!marker.empty()) q.emplace_back("marker", marker);
      auto resp = send(ctx, "GET", "", q, {}, {}, false);
      if (!resp) return base::Fail(resp.error());
      // Reads at most 64 << 20 = 67,108,864 bytes of each page.
      auto body = base::ReadAll(*resp->Body, 64 << 20);
      (void)resp->Body->Close();
      if (!body) return base::Fail(body.error());
      // Cleared before parsing, so a page without NextMarker ends the loop.
      marker.clear();
      ListedObject cur;
      auto st = walkXML(*body, [&](std::string_view path, std::string_view text, bool end) {
        if (end) {
          if (path == "EnumerationResults/Blobs/Blob") fn(std::exchange(cur, {}));
          return;
        }
        if (path == "EnumerationResults/Blobs/Blob/Name") cur.Key = text;
        else if (path == "EnumerationResults/Blobs/Blob/Properties/Content-Length")
          cur.Size = std::strtoll(std::string(text).c_str(), nullptr, 10);
        else if (path == "EnumerationResults/Blobs/Blob/Properties/Last-Modified") {
          // An unparsable date leaves ModTime at its default.
          if (auto t = base::ParseHTTPDate(text)) cur.ModTime = *t;
        } else if (path == "EnumerationResults/NextMarker") marker = text;
      });
      if (!st) return st;
      if (marker.empty()) return base::Ok();
    }
  }

  base::Status Close() override { return base::Ok(); }

 private:
  AzureConfig cfg_;
  net::Client client_;
};

base::Status AzureUploader::PutWhole(const base::Context& ctx, std::string data) {
  // x-ms-blob-type is required when creating a blob by a plain PUT.
  auto resp = b_->send(ctx, "PUT", key_, {}, {{"x-ms-blob-type", "BlockBlob"}}, std::move(data), true);
  if (!resp) return base::Fail(resp.error());
  return resp->Body->Close();
}

base::Result<std::string> AzureUploader::PutPart(const base::Context& ctx, int number, std::string data) {
  // Block ids must all have one length within a blob.
  std::string id = base::Base64Std.Encode(fmt::format("block-{:08}", number));
  auto resp = b_->send(ctx, "PUT", key_, {{"comp", "block"}, {"blockid", id}}, {}, std::move(data), true);
  if (!resp) return base::Fail(resp.error());
  (void)resp->Body->Close();
  return id;
}

// The blob becomes the listed blocks in the order of parts. "Latest" selects the most recently
// uploaded block with each id, so a retried part replaces the earlier one.
base::Status AzureUploader::Complete(const base::Context& ctx, const std::vector<std::string>& parts) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const auto& id : parts) xml += "<Latest>" + id + "</Latest>";
  xml += "</BlockList>";
  auto resp = b_->send(ctx, "PUT", key_, {{"comp", "blocklist"}}, {}, std::move(xml), true);
  if (!resp) return base::Fail(resp.error());
  return resp->Body->Close();
}

// "Name=value;Name=value" of a connection string.
std::string connField(std::string_view cs, std::string_view name) {
  while (!cs.empty()) {
    auto semi = cs.find(';');
    std::string_view part = cs.substr(0, semi);
    auto eq = part.find('=');
    if (eq != std::string_view::npos && base::EqualFoldASCII(base::TrimSpace(part.substr(0, eq)), name)) {
      return std::string(base::TrimSpace(part.substr(eq + 1)));
    }
    if (semi == std::string_view::npos) break;
    cs.remove_prefix(semi + 1);
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<Bucket>> OpenAzureBucket(const base::Context& ctx, std::string_view raw) {
  // Uses default credential options for the token chain.
  return OpenAzureBucket(ctx, raw, azure::CredentialOptions{});
}

base::Result<std::unique_ptr<Bucket>> OpenAzureBucket(const base::Context&, std::string_view raw,
                                                      const azure::CredentialOptions& opts) {
  // The URL host names the container. Only protocol, domain and localemu are accepted as query
  // parameters, and any other parameter fails. For a repeated parameter only its first value
  // counts.
  auto u = base::ParseURL(raw);
  if (!u) return base::Fail(u.error());
  AzureConfig cfg;
  cfg.container = u->Host;
  if (cfg.container.empty()) return base::Fail(fmt::format("azblob: URL {} names no container", base::Quote(raw)));
  std::string protocol = "https", domain = "blob.core.windows.net";
  bool localemu = false;
  for (const auto& [k, vs] : u->Query().entries) {
    std::string v = vs.empty() ? "" : vs.front();
    if (k == "protocol") protocol = v;
    else if (k == "domain") domain = v;
    else if (k == "localemu") localemu = v == "true";
    else return base::Fail(fmt::format("azblob: unknown query parameter {}", base::Quote(k)));
  }
  if (protocol != "http" && protocol != "https") return base::Fail(fmt::format("azblob: invalid protocol {}", base::Quote(protocol)));
  std::string cs = envOr("AZURE_STORAGE_CONNECTION_STRING");
  // Each environment variable overrides the matching connection-string field.
  cfg.account = envOr("AZURE_STORAGE_ACCOUNT", connField(cs, "AccountName"));
  cfg.key = envOr("AZURE_STORAGE_KEY", connField(cs, "AccountKey"));
  cfg.sas = envOr("AZURE_STORAGE_SAS_TOKEN", connField(cs, "SharedAccessSignature"));
  // send inserts its own '?' or '&', so a leading '?' would be doubled.
  if (!cfg.sas.empty() && cfg.sas[0] == '?') cfg.sas.erase(0, 1);
  if (cfg.account.empty()) return base::Fail("azblob: no storage account: set AZURE_STORAGE_ACCOUNT or AZURE_STORAGE_CONNECTION_STRING");
  // The token chain is built only when there is neither a key nor a SAS token. Tokens are then
  // fetched lazily through the cache on each request.
  if (cfg.key.empty() && cfg.sas.empty()) {
    auto chain = azure::DefaultCredentialChain(opts);
    cfg.tokens = NewTokenCache([chain](const base::Context& c) { return chain->Fetch(c); }, opts.Now);
  }
  // A connection-string BlobEndpoint overrides protocol, domain and localemu. Trailing slashes are
  // stripped so that basePath + "/" + container has one slash.
  if (std::string ep = connField(cs, "BlobEndpoint"); !ep.empty()) {
    auto e = base::ParseURL(ep);
    if (!e || e->Host.empty()) return base::Fail(fmt::format("azblob: invalid BlobEndpoint {}", base::Quote(ep)));
    cfg.scheme = e->Scheme;
    cfg.host = e->Host;
    cfg.basePath = e->Path;
    while (!cfg.basePath.empty() && cfg.basePath.back() == '/') cfg.basePath.pop_back();
  } else {
    cfg.scheme = protocol;
    if (localemu) {
      cfg.host = domain;
      cfg.basePath = "/" + cfg.account;
    } else {
      cfg.host = cfg.account + "." + domain;
    }
  }
  return std::unique_ptr<Bucket>(std::make_unique<AzureBucket>(std::move(cfg)));
}

}  // namespace tarnwick::storage
