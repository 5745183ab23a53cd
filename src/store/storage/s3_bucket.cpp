// The S3 driver: "s3://bucket?region=...&endpoint=...&use_path_style=true",
// requests signed with Signature Version 4, uploads in 5 MiB parts through
// the multipart API, aborted when the upload fails.
#include <fmt/format.h>

#include <cstdlib>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "net/client.h"
#include "store/storage/aws_credentials.h"
#include "store/storage/bucket.h"
#include "store/storage/object_http.h"
#include "store/storage/s3_signer.h"

namespace tarnwick::storage {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Only these exact spellings count as true; anything else, "yes" included, is false.
bool truthy(std::string_view v) { return v == "true" || v == "1" || v == "True" || v == "TRUE"; }

std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Settings parsed from the bucket URL. With pathStyle the bucket goes in the path; otherwise it is
// prefixed to host.
struct S3Config {
  std::string bucket;
  std::string region;
  std::string scheme;
  std::string host;  // service host (with port)
  bool pathStyle = false;
  std::shared_ptr<s3::CredentialProvider> creds;
};

class S3Bucket;

class S3Uploader final : public PartUploader {
 public:
  // The uploader holds a raw pointer to its bucket, so the bucket must outlive every writer made
  // from it.
  S3Uploader(S3Bucket* b, std::string key) : b_(b), key_(std::move(key)) {}
  base::Status PutWhole(const base::Context& ctx, std::string data) override;
  base::Status Begin(const base::Context& ctx) override;
  base::Result<std::string> PutPart(const base::Context& ctx, int number, std::string data) override;
  base::Status Complete(const base::Context& ctx, const std::vector<std::string>& parts) override;
  void Abort(const base::Context& ctx) override;

 private:
  S3Bucket* b_;
  std::string key_;
  // Set by Begin. While it is empty, Abort sends nothing.
  std::string uploadID_;
};

class S3Bucket final : public Bucket {
 public:
  explicit S3Bucket(S3Config cfg) : cfg_(std::move(cfg)) {}

  // One signed exchange. A status outside 2xx comes back as an error (after
  // the body is read for the service's message); 404 wraps ErrCodeNotFound.
  base::Result<net::Response> send(const base::Context& ctx, std::string_view method, std::string_view key,
                                   const Pairs& query, Pairs headers, std::string body, bool has_body) {
    // The signature covers the host, the path, the query, the caller's headers and the SHA-256 of
    // the payload. With no body, the payload hash is the hash of the empty string.
    std::string host = hostFor();
    std::string path = pathFor(key);
    s3::SigningRequest sr{std::string(method), host, path, query, headers,
                          has_body ? base::SHA256Hex(body) : base::SHA256Hex("")};
    // Credentials are asked for on every request, and the signature uses the current time.
    auto creds = cfg_.creds->Get(ctx);
    if (!creds) return base::Fail(creds.error(), "s3");
    auto req = net::NewClientRequest(ctx, method, url(host, path, query));
    for (const auto& [k, v] : headers) req.Header.Set(k, v);
    for (const auto& [k, v] : s3::SignHeaders(sr, *creds, cfg_.region, base::Now())) req.Header.Set(k, v);
    if (has_body) req.SetBody(std::move(body));
    auto resp = client_.Do(req);
    if (!resp) return base::Fail(resp.error());
    if (resp->StatusCode >= 200 && resp->StatusCode < 300) return resp;
    return base::Fail(statusError(*resp, method, key));
  }

  base::Error statusError(net::Response& resp, std::string_view method, std::string_view key) {
    // HEAD answers carry no body, so only the status text names the error. Other bodies are read,
    // up to 4096 bytes, for the service's Code and Message.
    std::string body = method == "HEAD" ? "" : errorBody(resp);
    if (resp.Body) (void)resp.Body->Close();
    std::string code, message;
    (void)walkXML(body, [&](std::string_view path, std::string_view text, bool) {
      if (path == "Error/Code") code = text;
      if (path == "Error/Message") message = text;
    });
    if (code.empty()) code = resp.Status;
    std::string msg = fmt::format("s3: {} {}: {}{}{}", method, base::Quote(key), code, message.empty() ? "" : ": ", message);
    // A 404 wraps ErrCodeNotFound unless the code is NoSuchBucket, so a missing bucket is not
    // mistaken for a missing key.
    if (resp.StatusCode == 404 && code != "NoSuchBucket") return base::WrapMany(msg, {ErrCodeNotFound});
    return base::Error::New(msg);
  }

  base::Result<std::unique_ptr<BlobWriter>> NewWriter(const base::Context& ctx, std::string_view key,
                                                      const WriterOptions& opts) override {
    if (key.empty()) return base::Fail("s3: empty key");
    return NewPartWriter(ctx, std::make_unique<S3Uploader>(this, std::string(key)), opts);
  }

  base::Result<base::ReadCloserPtr> NewReader(const base::Context& ctx, std::string_view key) override {
    auto resp = send(ctx, "GET", key, {}, {}, {}, false);
    if (!resp) return base::Fail(resp.error());
    // The first GET has no Range, so its ContentLength is the object's full size, which the range
    // reader uses as its end.
    int64_t size = resp->ContentLength;
    if (size < 0) {
      (void)resp->Body->Close();
      return base::Fail("s3: response without a length");
    }
    std::string k(key);
    // Later ranges are opened with "bytes=<off>-", that is, from off to the end. The lambda keeps
    // ctx and a copy of the key, plus a pointer to this bucket.
    auto open = [this, ctx, k](int64_t off) { return send(ctx, "GET", k, {}, {{"Range", fmt::format("bytes={}-", off)}}, {}, false); };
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
    return resp->Body->Close();
  }

  base::Result<std::string> SignedURL(const base::Context& ctx, std::string_view key, std::string_view method,
                                      base::Duration expiry) override {
    // Seven days (168 hours) is the longest expiry allowed; a longer one is refused before any
    // signing.
    if (expiry > std::chrono::hours(24 * 7)) return base::Fail("s3: signed URLs last at most 7 days");
    auto creds = cfg_.creds->Get(ctx);
    if (!creds) return base::Fail(creds.error(), "s3: signing URL");
    std::string host = hostFor();
    std::string path = pathFor(key);
    // The payload is marked UNSIGNED-PAYLOAD because the body of a request made with the URL is
    // not known at signing time.
    s3::SigningRequest sr{std::string(method), host, path, {}, {}, "UNSIGNED-PAYLOAD"};
    return cfg_.scheme + "://" + host + path + "?" + s3::PresignQuery(sr, *creds, cfg_.region, base::Now(), expiry);
  }

  base::Status List(const base::Context& ctx, std::string_view prefix,
                    const std::function<void(ListedObject)>& fn) override {
    std::string token;
    for (;;) {
      // Uses the version 2 listing (list-type=2). Each page after the first repeats the prefix and
      // adds the continuation token from the page before.
      Pairs q = {{"list-type", "2"}, {"prefix", std::string(prefix)}};
      if (!token.empty()) q.emplace_back("continuation-token", token);
      auto resp = send(ctx, "GET", "", q, {}, {}, false);
      if (!resp) return base::Fail(resp.error());
      // A page body is read up to 64 MiB.
      auto body = base::ReadAll(*resp->Body, 64 << 20);
      (void)resp->Body->Close();
      if (!body) return base::Fail(body.error());
      token.clear();
      bool truncated = false;
      ListedObject cur;
      auto st = walkXML(*body, [&](std::string_view path, std::string_view text, bool end) {
        if (end) {
          // A record is handed to fn when its Contents element closes. std::exchange resets cur,
          // so fields never leak into the next record.
          if (path == "ListBucketResult/Contents") fn(std::exchange(cur, {}));
          return;
        }
        if (path == "ListBucketResult/Contents/Key") cur.Key = text;
        else if (path == "ListBucketResult/Contents/Size") cur.Size = std::strtoll(std::string(text).c_str(), nullptr, 10);
        else if (path == "ListBucketResult/Contents/LastModified") {
          if (auto t = base::ParseRFC3339(text)) cur.ModTime = *t;
        } else if (path == "ListBucketResult/NextContinuationToken") token = text;
        else if (path == "ListBucketResult/IsTruncated") truncated = text == "true";
      });
      if (!st) return st;
      // The loop stops when a page is not truncated, or when it is truncated but carries no token
      // to go on with.
      if (!truncated || token.empty()) return base::Ok();
    }
  }

  base::Status Close() override { return base::Ok(); }

 private:
  // Virtual-hosted style puts the bucket in the host name, for example "b" with
  // "s3.eu-west-1.amazonaws.com" gives "b.s3.eu-west-1.amazonaws.com".
  std::string hostFor() const { return cfg_.pathStyle ? cfg_.host : cfg_.bucket + "." + cfg_.host; }
  std::string pathFor(std::string_view key) const {
    std::string p = "/";
    // Path style yields "/b/<key>", and "/b" for an empty key (bucket listing). Otherwise the path
    // is "/<key>", or "/" for an empty key.
    if (cfg_.pathStyle) p += cfg_.bucket + (key.empty() ? "" : "/");
    return p + uriEncode(key, true);
  }
  std::string url(const std::string& host, const std::string& path, const Pairs& query) const {
    std::string u = cfg_.scheme + "://" + host + path;
    std::string sep = "?";
    for (const auto& [k, v] : query) {
      // The "uploads" query with an empty value is written without "=", giving "?uploads" as the
      // multipart-initiate request expects. Other empty values still get "=".
      u += sep + uriEncode(k, false) + (v.empty() && k == "uploads" ? "" : "=" + uriEncode(v, false));
      sep = "&";
    }
    return u;
  }

  S3Config cfg_;
  net::Client client_;
};

base::Status S3Uploader::PutWhole(const base::Context& ctx, std::string data) {
  auto resp = b_->send(ctx, "PUT", key_, {}, {}, std::move(data), true);
  if (!resp) return base::Fail(resp.error());
  return resp->Body->Close();
}

base::Status S3Uploader::Begin(const base::Context& ctx) {
  // The initiate request is sent as having a body, although the body is empty, so its payload hash
  // is that of the empty string.
  auto resp = b_->send(ctx, "POST", key_, {{"uploads", ""}}, {}, {}, true);
  if (!resp) return base::Fail(resp.error());
  // The answer is read up to 1 MiB, and the UploadId element is taken from it.
  auto body = base::ReadAll(*resp->Body, 1 << 20);
  (void)resp->Body->Close();
  if (!body) return base::Fail(body.error());
  auto st = walkXML(*body, [&](std::string_view path, std::string_view text, bool end) {
    if (!end && path == "InitiateMultipartUploadResult/UploadId") uploadID_ = text;
  });
  if (!st) return st;
  if (uploadID_.empty()) return base::Fail("s3: no upload id in the multipart upload response");
  return base::Ok();
}

base::Result<std::string> S3Uploader::PutPart(const base::Context& ctx, int number, std::string data) {
  auto resp = b_->send(ctx, "PUT", key_, {{"partNumber", std::to_string(number)}, {"uploadId", uploadID_}}, {},
                       std::move(data), true);
  if (!resp) return base::Fail(resp.error());
  // The part's ETag header is what Complete later needs to name the part. It is returned as sent,
  // quotes included.
  std::string etag(resp->Header.Get("ETag"));
  (void)resp->Body->Close();
  return etag;
}

base::Status S3Uploader::Complete(const base::Context& ctx, const std::vector<std::string>& parts) {
  std::string xml = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < parts.size(); i++) {
    // Parts are numbered by position, i + 1, which matches the numbers PartWriter gave them, since
    // it passes names in sending order.
    xml += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, xmlEscape(parts[i]));
  }
  xml += "</CompleteMultipartUpload>";
  auto resp = b_->send(ctx, "POST", key_, {{"uploadId", uploadID_}}, {}, std::move(xml), true);
  if (!resp) return base::Fail(resp.error());
  // The service may answer 200 and report the failure in the body.
  auto body = base::ReadAll(*resp->Body, 1 << 20);
  (void)resp->Body->Close();
  if (!body) return base::Fail(body.error());
  std::string code;
  (void)walkXML(*body, [&](std::string_view path, std::string_view text, bool end) {
    if (!end && path == "Error/Code") code = text;
  });
  if (!code.empty()) return base::Fail(fmt::format("s3: completing upload of {}: {}", base::Quote(key_), code));
  return base::Ok();
}

void S3Uploader::Abort(const base::Context& ctx) {
  if (uploadID_.empty()) return;
  // The result is ignored: Abort returns nothing, and a failed delete leaves the parts on the
  // service.
  if (auto resp = b_->send(ctx, "DELETE", key_, {{"uploadId", uploadID_}}, {}, {}, false)) (void)resp->Body->Close();
}

}  // namespace

base::Result<std::unique_ptr<Bucket>> OpenS3Bucket(const base::Context& ctx, std::string_view raw) {
  auto u = base::ParseURL(raw);
  if (!u) return base::Fail(u.error());
  S3Config cfg;
  cfg.bucket = u->Host;
  if (cfg.bucket.empty()) return base::Fail(fmt::format("s3: URL {} names no bucket", base::Quote(raw)));
  auto q = u->Query();
  std::string endpoint;
  bool disable_ssl = false;
  s3::ChainOptions chain;
  // Only the first value of each parameter is used. Any name not listed here fails the open, and
  // "awssdk" is accepted but ignored.
  for (const auto& [k, vs] : q.entries) {
    std::string v = vs.empty() ? "" : vs.front();
    if (k == "region") cfg.region = v;
    else if (k == "endpoint") endpoint = v;
    else if (k == "use_path_style" || k == "s3ForcePathStyle") cfg.pathStyle = truthy(v);
    else if (k == "disableSSL" || k == "disable_https") disable_ssl = truthy(v);
    else if (k == "profile") chain.Profile = v;
    else if (k == "awssdk") continue;
    else return base::Fail(fmt::format("s3: unknown query parameter {}", base::Quote(k)));
  }
  // An explicit region wins. Otherwise the credential chain's region is used, and us-east-1 when
  // that is empty too.
  if (cfg.region.empty()) cfg.region = s3::ResolveRegion(ctx, chain);
  if (cfg.region.empty()) cfg.region = "us-east-1";
  cfg.scheme = disable_ssl ? "http" : "https";
  if (endpoint.empty()) {
    cfg.host = fmt::format("s3.{}.amazonaws.com", cfg.region);
  } else if (auto e = base::ParseURL(endpoint); e && !e->Host.empty()) {
    cfg.scheme = e->Scheme;
    cfg.host = e->Host;
  } else {
    cfg.host = endpoint;
  }
  // Keys are looked for on the first request, not here: temporary ones are
  // fetched again as they near expiry.
  cfg.creds = std::make_shared<s3::CredentialProvider>(std::move(chain));
  return std::unique_ptr<Bucket>(std::make_unique<S3Bucket>(std::move(cfg)));
}

}  // namespace tarnwick::storage
