// The Google Cloud Storage JSON API client and its credentials: a
// service-account key (a JWT signed with RS256 traded for an access token),
// a user's refresh token, an impersonated service account, an external
// account (workload identity federation), or the instance metadata server.
#include "store/storage/gcs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/encoding.h"
#include "base/file.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "net/client.h"
#include "store/storage/cloud_token.h"

namespace tarnwick::gcs {

namespace json = boost::json;

namespace {

constexpr std::string_view kScope = "https://www.googleapis.com/auth/cloud-platform";
constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";

// Returns the variable only when it is set and non-empty, so an empty value counts as unset and
// gives the fallback; with HOME unset, envOr("HOME") is "".
std::string envOr(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Gives "" when v is not an object, the member is missing, or it is not a string, so callers treat
// "" as absent and cannot tell it apart from a present empty string.
std::string member(const json::value& v, std::string_view name) {
  if (!v.is_object()) return {};
  auto* m = v.as_object().if_contains(name);
  if (!m || !m->is_string()) return {};
  return std::string(m->as_string());
}

// "status %d: %s" with at most 4096 bytes of the body.
base::Error checkResponse(net::Response& resp) {
  // Only the first 4096 bytes go into the message, and the reader is closed afterwards; a failed
  // read yields an empty body text rather than a second error.
  auto lim = base::LimitReader(std::move(resp.Body), 4096);
  auto body = base::ReadAll(*lim);
  (void)lim->Close();
  return base::Error::New(fmt::format("status {}: {}", resp.StatusCode, base::TrimSpace(body ? *body : "")));
}

// Reads up to 64 MiB (64 << 20) and closes the body whether or not the read worked. A parse
// failure becomes the error message. Any JSON type is returned, so callers check is_object
// themselves.
base::Result<json::value> readJSON(net::Response& resp) {
  auto body = base::ReadAll(*resp.Body, 64 << 20);
  (void)resp.Body->Close();
  if (!body) return base::Fail(body.error());
  boost::system::error_code ec;
  json::value v = json::parse(*body, ec);
  if (ec) return base::Fail(ec.message());
  return v;
}

// ---- credentials ----

using storage::AccessToken;
using storage::TokenFetch;

// Adds the bearer token to every request.
class AuthTransport final : public net::RoundTripper {
 public:
  // The token cache is shared, so all requests through one transport reuse the cached token until
  // the cache refreshes it.
  AuthTransport(std::shared_ptr<storage::TokenCache> ts, std::shared_ptr<net::RoundTripper> base)
      : ts_(std::move(ts)), base_(std::move(base)) {}
  base::Result<net::Response> RoundTrip(net::ClientRequest& req) override {
    auto tok = ts_->Get(req.Context);
    if (!tok) {
      // The request never reaches the base transport on this path, so its body is closed here.
      if (req.Body) (void)req.Body->Close();
      return base::Fail(tok.error());
    }
    req.Header.Set("Authorization", "Bearer " + *tok);
    return base_->RoundTrip(req);
  }

 private:
  std::shared_ptr<storage::TokenCache> ts_;
  std::shared_ptr<net::RoundTripper> base_;
};

// Posts a URL-encoded form to a token endpoint and parses the answer through RequestToken; secrets
// are handed to RequestToken with the request, and a failure is wrapped as "fetching access
// token".
base::Result<AccessToken> postTokenForm(const base::Context& ctx, const Endpoints& ep, const std::string& uri,
                                        const base::Values& form, const std::vector<std::string>& secrets) {
  auto req = net::NewClientRequest(ctx, "POST", uri);
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.SetBody(form.Encode());
  auto tok = storage::RequestToken(req, ep.Now, secrets);
  if (!tok) return base::Fail(tok.error(), "fetching access token");
  return tok;
}

// Unpadded URL-safe base64, the encoding each JWT segment uses.
std::string base64URL(std::string_view s) { return base::Base64RawURL.Encode(s); }

TokenFetch serviceAccountFetcher(Endpoints ep, std::string email, std::string key, std::string key_id,
                                 std::string token_uri) {
  // Captures every argument by value, so the fetcher outlives the caller's strings; each call
  // builds and signs a fresh JWT.
  return [=](const base::Context& ctx) -> base::Result<AccessToken> {
    // Whole seconds from the injectable clock ep.Now; for example, 5,250,000,000 ns gives 5.
    int64_t now = ep.Now().UnixNano() / 1000000000;
    json::object hdr{{"alg", "RS256"}, {"typ", "JWT"}};
    if (!key_id.empty()) hdr["kid"] = key_id;
    // The assertion is valid for one hour after iat, and aud is the same token_uri it is posted
    // to.
    json::object claims{{"iss", email}, {"scope", kScope}, {"aud", token_uri}, {"iat", now}, {"exp", now + 3600}};
    // Header and claims are serialized, base64url-encoded and joined with a dot; the signature
    // over this text becomes the third segment.
    std::string signing_input = base64URL(json::serialize(hdr)) + "." + base64URL(json::serialize(claims));
    auto sig = signRS256(key, signing_input);
    if (!sig) return base::Fail(sig.error(), "signing the token request");
    std::string jwt = signing_input + "." + base64URL(*sig);
    base::Values form;
    form.Set("grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer");
    form.Set("assertion", jwt);
    return postTokenForm(ctx, ep, token_uri, form, {jwt});
  };
}

// Each call trades the stored refresh token for a new access token. The client secret and refresh
// token are passed on as secrets.
TokenFetch refreshTokenFetcher(Endpoints ep, std::string client_id, std::string secret, std::string refresh,
                               std::string token_uri) {
  return [=](const base::Context& ctx) {
    base::Values v;
    v.Set("grant_type", "refresh_token");
    v.Set("client_id", client_id);
    v.Set("client_secret", secret);
    v.Set("refresh_token", refresh);
    return postTokenForm(ctx, ep, token_uri, v, {secret, refresh});
  };
}

// One GET with its own client and timeout, independent of Endpoints. Only a 200 answer returns its
// body, read up to 1 MiB; any other status becomes a checkResponse error.
base::Result<std::string> metadataGet(const base::Context& ctx, const std::string& host, std::string_view path,
                                      base::Duration timeout) {
  auto req = net::NewClientRequest(ctx, "GET", "http://" + host + std::string(path));
  req.Header.Set("Metadata-Flavor", "Google");
  net::Client c;
  c.Timeout = timeout;
  auto resp = c.Do(req);
  if (!resp) return base::Fail(resp.error());
  if (resp->StatusCode != 200) return base::Fail(checkResponse(*resp));
  auto body = base::ReadAll(*resp->Body, 1 << 20);
  (void)resp->Body->Close();
  if (!body) return base::Fail(body.error());
  return *body;
}

// Each call asks the metadata server for a token of the instance's default service account. No
// secrets are listed because the request carries none.
TokenFetch metadataFetcher(Endpoints ep, std::string host) {
  return [=](const base::Context& ctx) -> base::Result<AccessToken> {
    auto req = net::NewClientRequest(ctx, "GET", "http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token");
    req.Header.Set("Metadata-Flavor", "Google");
    auto tok = storage::RequestToken(req, ep.Now, {});
    if (!tok) return base::Fail(tok.error(), "fetching access token from the metadata server");
    return tok;
  };
}

// GCE_METADATA_HOST, when set and non-empty, overrides the configured host.
std::string metadataHost(const Endpoints& ep) { return envOr("GCE_METADATA_HOST", ep.MetadataHost); }

// Whether a metadata server answers as Google's does.
bool onGCE(const Endpoints& ep) {
  std::string host = metadataHost(ep);
  // With no host there is nothing to probe, so the answer is false without a request.
  if (host.empty()) return false;
  // Uses a fresh background context and a 2-second client timeout, which bounds how long a missing
  // server can hold up the credential search.
  auto req = net::NewClientRequest(base::Context(), "GET", "http://" + host + "/");
  req.Header.Set("Metadata-Flavor", "Google");
  net::Client c;
  c.Timeout = std::chrono::seconds(2);
  auto resp = c.Do(req);
  if (!resp) return false;
  // Only the response header is checked, not the status code; a transport error above also means
  // false.
  bool ok = resp->Header.Get("Metadata-Flavor") == "Google";
  (void)resp->Body->Close();
  return ok;
}

// The IAM Credentials generateAccessToken call: a token of the account the
// URL names, obtained with a token of the calling identity, possibly through
// a chain of delegates each allowed to act for the next.
base::Result<AccessToken> generateAccessToken(const base::Context& ctx, const Endpoints& ep, const std::string& url,
                                              const std::string& caller_token, const json::array& delegates,
                                              int64_t lifetime_seconds) {
  // Non-string delegates are dropped. Bare emails are expanded to resource names, while names
  // already starting with "projects/" pass through unchanged; for example, "a@b" becomes
  // "projects/-/serviceAccounts/a@b".
  json::array names;
  for (const auto& d : delegates) {
    if (!d.is_string()) continue;
    std::string name(d.as_string());
    names.emplace_back(name.starts_with("projects/") ? name : "projects/-/serviceAccounts/" + name);
  }
  // The lifetime is sent as a duration string, so 3600 becomes "3600s". The delegates member is
  // sent only when the list is non-empty.
  json::object body{{"scope", json::array{kScope}}, {"lifetime", fmt::format("{}s", lifetime_seconds)}};
  if (!names.empty()) body["delegates"] = std::move(names);
  auto req = net::NewClientRequest(ctx, "POST", url);
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("Authorization", "Bearer " + caller_token);
  req.SetBody(json::serialize(body));
  // The caller's token is passed as a secret. On failure, the message names the target account
  // taken from the URL.
  auto tok = storage::RequestToken(req, ep.Now, {caller_token});
  if (!tok) {
    return base::Fail(tok.error(), fmt::format("impersonating {}", base::Quote(serviceAccountFromImpersonationURL(url))));
  }
  return tok;
}

// Declared ahead because impersonated credentials load their source credentials through it.
base::Result<TokenFetch> fetcherFor(const json::value& v, const Endpoints& ep, bool nested);

// An impersonated service account: the source credentials' token buys a
// token of the target account from IAM Credentials on every refresh.
base::Result<TokenFetch> impersonatedFetcher(const json::value& v, const Endpoints& ep) {
  std::string url = member(v, "service_account_impersonation_url");
  if (url.empty()) return base::Fail("impersonated service account credentials need service_account_impersonation_url");
  // as_object relies on v being an object, which findDefaultCredentials checks before the document
  // reaches fetcherFor.
  auto* src = v.as_object().if_contains("source_credentials");
  if (!src || !src->is_object()) return base::Fail("impersonated service account credentials need source_credentials");
  // nested=true limits the source to service_account or authorized_user credentials; an
  // impersonated or external account as a source fails as unsupported.
  auto source = fetcherFor(*src, ep, true);
  if (!source) return base::Fail(source.error(), "source credentials");
  json::array delegates;
  // A missing or non-array delegates member leaves the list empty.
  if (auto* d = v.as_object().if_contains("delegates"); d && d->is_array()) delegates = d->as_array();
  // The source fetcher is copied into the closure. Every refresh makes two calls: it first gets a
  // fresh source token, then a one-hour token of the target account.
  return TokenFetch([=, source = *source](const base::Context& ctx) -> base::Result<AccessToken> {
    auto src_tok = source(ctx);
    if (!src_tok) return base::Fail(src_tok.error(), "source credentials");
    return generateAccessToken(ctx, ep, url, src_tok->Value, delegates, 3600);
  });
}

// The subject token an external identity provider issued to this workload:
// from a file the platform keeps current, or from a local URL, as text or
// as one member of a JSON document.
base::Result<std::string> subjectToken(const base::Context& ctx, const json::object& src) {
  // The format is "text" unless a format object gives a non-empty type.
  std::string format_type = "text", field;
  if (auto* f = src.if_contains("format"); f && f->is_object()) {
    if (std::string t = member(*f, "type"); !t.empty()) format_type = t;
    field = member(*f, "subject_token_field_name");
  }
  // The format is checked before any file or network access, so a bad configuration fails without
  // I/O.
  if (format_type != "text" && format_type != "json") {
    return base::Fail(fmt::format("unknown subject token format {}", base::Quote(format_type)));
  }
  if (format_type == "json" && field.empty()) return base::Fail("subject token format json needs subject_token_field_name");
  std::string raw, where;
  // When both file and url are present, the file is used.
  if (std::string file = member(src, "file"); !file.empty()) {
    where = base::Quote(file);
    auto text = base::ReadFile(file);
    if (!text) return base::Fail(text.error(), "reading subject token file " + where);
    raw = std::move(*text);
  } else if (std::string url = member(src, "url"); !url.empty()) {
    where = base::Quote(url);
    auto req = net::NewClientRequest(ctx, "GET", url);
    if (auto* h = src.if_contains("headers"); h && h->is_object()) {
      for (const auto& [k, hv] : h->as_object()) {
        // Only string-valued header entries are copied; other values are ignored.
        if (hv.is_string()) req.Header.Set(k, std::string(hv.as_string()));
      }
    }
    auto resp = storage::CredentialsClient().Do(req);
    if (!resp) return base::Fail(resp.error(), "fetching subject token");
    if (resp->StatusCode != 200) return base::Fail(checkResponse(*resp), "fetching subject token from " + where);
    // The token body is capped at 1 MiB.
    auto body = base::ReadAll(*resp->Body, 1 << 20);
    (void)resp->Body->Close();
    if (!body) return base::Fail(body.error(), "fetching subject token from " + where);
    raw = std::move(*body);
  } else {
    return base::Fail("external account credential_source needs a file or a url");
  }
  std::string tok;
  if (format_type == "json") {
    boost::system::error_code ec;
    json::value doc = json::parse(raw, ec);
    if (ec) return base::Fail(fmt::format("subject token from {} is not JSON", where));
    // With field "access_token" and a body of {"access_token":"abc"}, tok is "abc"; a non-string
    // member reads as "" and fails on the next line.
    tok = member(doc, field);
    if (tok.empty()) return base::Fail(fmt::format("subject token from {} has no {}", where, base::Quote(field)));
  } else {
    // Text tokens lose surrounding whitespace, such as a trailing newline in a file. A token that
    // is only whitespace then fails the empty check below.
    tok = std::string(base::TrimSpace(raw));
  }
  if (tok.empty()) return base::Fail(fmt::format("subject token from {} is empty", where));
  return tok;
}

// Workload identity federation: the subject token is exchanged at the
// security token service for a federated token, which is used as it is or,
// with an impersonation URL, traded for a service account's token.
base::Result<TokenFetch> externalAccountFetcher(const json::value& v, const Endpoints& ep) {
  // The object is known to exist because findDefaultCredentials only passes JSON objects to
  // fetcherFor.
  const auto& o = v.as_object();
  std::string audience = member(v, "audience"), token_type = member(v, "subject_token_type");
  std::string token_url = member(v, "token_url");
  if (token_url.empty()) token_url = "https://sts.googleapis.com/v1/token";
  if (audience.empty() || token_type.empty()) {
    return base::Fail("external account credentials need audience and subject_token_type");
  }
  auto* src = o.if_contains("credential_source");
  if (!src || !src->is_object()) return base::Fail("external account credentials need credential_source");
  const auto& so = src->as_object();
  // Unsupported source kinds and sources with neither a file nor a url are rejected when the
  // credentials load, not at the first token fetch; subjectToken repeats the file-or-url check on
  // each fetch.
  if (so.contains("environment_id") || so.contains("executable")) {
    return base::Fail("external account credential_source: only file and url sources are supported");
  }
  if (member(*src, "file").empty() && member(*src, "url").empty()) {
    return base::Fail("external account credential_source needs a file or a url");
  }
  std::string imp_url = member(v, "service_account_impersonation_url");
  // The lifetime defaults to one hour and is replaced only when token_lifetime_seconds parses as
  // an int64; a string or fractional value is ignored.
  int64_t lifetime = 3600;
  if (auto* imp = o.if_contains("service_account_impersonation"); imp && imp->is_object()) {
    if (auto* l = imp->as_object().if_contains("token_lifetime_seconds"); l && l->is_int64()) lifetime = l->as_int64();
  }
  std::string client_id = member(v, "client_id"), client_secret = member(v, "client_secret");
  std::string user_project = member(v, "workforce_pool_user_project");
  // Copying credential_source lets the closure outlive the parsed document.
  json::object source = so;
  return TokenFetch([=](const base::Context& ctx) -> base::Result<AccessToken> {
    auto subject = subjectToken(ctx, source);
    if (!subject) return base::Fail(subject.error());
    base::Values form;
    form.Set("grant_type", "urn:ietf:params:oauth:grant-type:token-exchange");
    form.Set("audience", audience);
    form.Set("scope", kScope);
    form.Set("requested_token_type", "urn:ietf:params:oauth:token-type:access_token");
    form.Set("subject_token", *subject);
    form.Set("subject_token_type", token_type);
    // userProject is sent only when no client id authenticates the exchange.
    if (client_id.empty() && !user_project.empty()) {
      form.Set("options", json::serialize(json::object{{"userProject", user_project}}));
    }
    auto req = net::NewClientRequest(ctx, "POST", token_url);
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!client_id.empty()) {
      // Client credentials go as HTTP Basic: the standard base64 of "client_id:client_secret".
      req.Header.Set("Authorization", "Basic " + base::Base64Std.Encode(client_id + ":" + client_secret));
    }
    req.SetBody(form.Encode());
    // The subject token and client secret are passed as secrets.
    auto federated = storage::RequestToken(req, ep.Now, {*subject, client_secret});
    if (!federated) return base::Fail(federated.error(), "exchanging the subject token");
    // Without an impersonation URL the federated token is returned as it is. Otherwise it buys a
    // service account token with the configured lifetime and no delegates.
    if (imp_url.empty()) return federated;
    return generateAccessToken(ctx, ep, imp_url, federated->Value, {}, lifetime);
  });
}

// Chooses the fetcher from the "type" member. A missing or unknown type fails as unsupported, and
// so do the two composite types when nested is true.
base::Result<TokenFetch> fetcherFor(const json::value& v, const Endpoints& ep, bool nested) {
  std::string type = member(v, "type");
  std::string token_uri = member(v, "token_uri");
  // The default token_uri matters only to the service_account and authorized_user branches.
  if (token_uri.empty()) token_uri = kDefaultTokenURI;
  if (type == "service_account") {
    if (member(v, "client_email").empty() || member(v, "private_key").empty()) {
      return base::Fail("service account credentials need client_email and private_key");
    }
    return serviceAccountFetcher(ep, member(v, "client_email"), member(v, "private_key"), member(v, "private_key_id"),
                                 token_uri);
  }
  if (type == "authorized_user") {
    return refreshTokenFetcher(ep, member(v, "client_id"), member(v, "client_secret"), member(v, "refresh_token"),
                               token_uri);
  }
  if (!nested && type == "impersonated_service_account") return impersonatedFetcher(v, ep);
  if (!nested && type == "external_account") return externalAccountFetcher(v, ep);
  return base::Fail(fmt::format("unsupported credentials type {}", base::Quote(type)));
}

// Bounds every token exchange, so an endpoint that accepts the connection
// and then never answers fails the request instead of holding it.
TokenFetch bounded(TokenFetch f, base::Duration limit) {
  // A child context with the time limit is handed to the fetcher, and the caller's context is left
  // untouched.
  return [f = std::move(f), limit](const base::Context& ctx) -> base::Result<AccessToken> {
    auto [c, cancel] = base::WithTimeout(ctx, limit);
    auto tok = f(c);
    // A failure counts as a timeout only if the child context is done and the caller's is not, so
    // a caller's own cancellation keeps its original error.
    bool timed_out = !tok && c.IsDone() && !ctx.IsDone();
    // Releases the child context on every path, including success.
    cancel();
    if (timed_out) return base::Fail(fmt::format("fetching access token: no answer within {}", base::FormatDuration(limit)));
    return tok;
  };
}

struct DefaultCredentials {
  std::shared_ptr<storage::TokenCache> tokens;
  std::string json;  // the credentials file, "" from the metadata server
};

// Every fetcher gets the TokenTimeout bound before it is cached, so a refresh through the cache
// cannot wait without limit.
DefaultCredentials cached(TokenFetch f, const Endpoints& ep, std::string json) {
  return {storage::NewTokenCache(bounded(std::move(f), ep.TokenTimeout), ep.Now), std::move(json)};
}

// Application-default credentials: the file named by
// GOOGLE_APPLICATION_CREDENTIALS, the gcloud user file, then the instance
// metadata server.
base::Result<DefaultCredentials> findDefaultCredentials(const Endpoints& ep) {
  std::string path = envOr("GOOGLE_APPLICATION_CREDENTIALS");
  if (path.empty()) {
    // CLOUDSDK_CONFIG replaces the gcloud directory. Otherwise $HOME/.config/gcloud is used, which
    // becomes "/.config/gcloud" when HOME is unset.
    std::string dir = envOr("CLOUDSDK_CONFIG", envOr("HOME") + "/.config/gcloud");
    std::string p = dir + "/application_default_credentials.json";
    // The gcloud file is used only if it opens. A file named by the environment variable that
    // cannot be opened is an error below, not a fallthrough to the metadata server.
    if (std::ifstream(p).good()) path = p;
  }
  if (!path.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return base::Fail(fmt::format("reading credentials file {}: cannot open", base::Quote(path)));
    std::string text((std::istreambuf_iterator<char>(in)), {});
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    // Only a JSON object is accepted, which is what lets the fetcher builders call as_object on
    // it.
    if (ec || !v.is_object()) return base::Fail(fmt::format("credentials file {} is not a JSON object", base::Quote(path)));
    auto f = fetcherFor(v, ep, false);
    if (!f) return base::Fail(f.error());
    // The raw text is kept so OpenBucket can read a signing identity from it.
    return cached(std::move(*f), ep, text);
  }
  // Metadata credentials carry an empty json, which OpenBucket takes as the signal to ask the
  // server for the account email.
  if (onGCE(ep)) return cached(metadataFetcher(ep, metadataHost(ep)), ep, "");
  return base::Fail("could not find default credentials");
}

// The signing identity for signed URLs. accessID becomes GoogleAccessId, and an empty privateKey
// means signing must go through IAM signBlob.
struct Identity {
  std::string accessID;
  std::string privateKey;
};

// A client_email gives the email and its key. Otherwise a top-level impersonation URL gives only
// the target account, with no key. Unparseable text or any other document gives an empty identity.
Identity readGCSCredentials(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return {};
  if (std::string email = member(v, "client_email"); !email.empty()) return {email, member(v, "private_key")};
  if (std::string u = member(v, "service_account_impersonation_url"); !u.empty()) {
    return {serviceAccountFromImpersonationURL(u), ""};
  }
  return {};
}

// Counts what the upload pulls from r so Write can report the size without knowing it in advance.
// Both references must outlive the request.
class CountingReader final : public base::ReadCloser {
 public:
  CountingReader(base::Reader& r, int64_t& n) : r_(r), n_(n) {}
  base::IOResult Read(std::span<char> buf) override {
    auto res = r_.Read(buf);
    // res.n is added whether or not the read also reports an error or end of input.
    n_ += static_cast<int64_t>(res.n);
    return res;
  }
  // Close leaves r open, because r belongs to Write's caller.
  base::Status Close() override { return base::Ok(); }

 private:
  base::Reader& r_;
  int64_t& n_;
};

// Go's time.RFC3339 parse with an optional fraction; the zero time when the
// text does not read.
base::Time parseTime(std::string_view s) {
  auto t = base::ParseRFC3339(s);
  return t ? *t : base::Time{};
}

// Parses the whole text as base-10. Empty text, trailing characters or an out-of-range value give
// 0: "4096" gives 4096, while "12a" and "" give 0.
int64_t parseSize(std::string_view s) {
  if (s.empty()) return 0;
  std::string str(s);
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(str.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return 0;
  return v;
}

// Escapes a V2 resource path: "/" and these sub-delimiters stay.
std::string escapeResourcePath(std::string_view s) {
  // Any other byte becomes "%" plus two uppercase hex digits, so a space becomes %20 and byte 0xC3
  // becomes %C3.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~/$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Takes the path text after "/serviceAccounts/", drops a trailing ":generateAccessToken" and
// percent-decodes the rest. For example, ".../serviceAccounts/a%40b:generateAccessToken" gives
// "a@b". A parse or decode failure, or a missing marker, gives "".
std::string serviceAccountFromImpersonationURL(std::string_view raw) {
  if (raw.empty()) return {};
  auto u = base::ParseURL(raw);
  if (!u) return {};
  std::string_view path = u->Path;
  constexpr std::string_view kMarker = "/serviceAccounts/";
  auto at = path.find(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = path.substr(at + kMarker.size());
  base::CutSuffix(rest, ":generateAccessToken");
  auto dec = base::PathUnescape(rest);
  return dec ? *dec : std::string();
}

base::Result<std::string> signRS256(std::string_view private_key, std::string_view data) {
  std::string der(private_key);
  // PEM input is detected by its BEGIN line. The base64 between the end of that line and the END
  // marker is decoded with all whitespace removed; input without a BEGIN marker is taken as DER as
  // it is.
  if (auto b = private_key.find("-----BEGIN"); b != std::string_view::npos) {
    auto body = private_key.find('\n', b);
    auto e = private_key.find("-----END", b);
    // e < body covers an END marker that comes before the BEGIN line ends.
    if (body == std::string_view::npos || e == std::string_view::npos || e < body) {
      return base::Fail("private key: malformed PEM block");
    }
    std::string b64;
    for (char c : private_key.substr(body + 1, e - body - 1)) {
      if (!std::isspace(static_cast<unsigned char>(c))) b64 += c;
    }
    auto raw = base::Base64Std.Decode(b64);
    if (!raw) return base::Fail(raw.error(), "private key");
    der = *raw;
  }
  EVP_PKEY* pkey = nullptr;
  {
    // Each d2i call advances its pointer, so every parse attempt starts from its own fresh
    // pointer.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // PKCS#8 is tried first, and a PKCS#8 key that is not RSA is rejected outright. Only DER that
    // does not parse as PKCS#8 falls back to a plain RSA private key.
    if (PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()))) {
      pkey = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
      if (pkey && EVP_PKEY_base_id(pkey) != EVP_PKEY_RSA) {
        EVP_PKEY_free(pkey);
        return base::Fail("private key is not RSA");
      }
    }
  }
  if (!pkey) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (!pkey) return base::Fail("x509: failed to parse private key");
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig;
  size_t len = 0;
  // The first EVP_DigestSign call has a null buffer and only reports the maximum signature length.
  // The second call signs, and the resize trims to the length actually written.
  bool ok = md && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  // The digest context and key are freed on every path that reaches here, whether signing worked
  // or not.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  if (!ok) return base::Fail("crypto/rsa: signing failed");
  return sig;
}

// base is the service root; the JSON API and upload paths are both derived from it.
Bucket::Bucket(std::string bucket, std::shared_ptr<net::Client> client, std::string base, std::string access_id,
               std::string private_key, std::string iam_base)
    : bucket_(std::move(bucket)),
      client_(std::move(client)),
      apiBase_(base + "/storage/v1"),
      uploadBase_(base + "/upload/storage/v1"),
      accessID_(std::move(access_id)),
      privateKey_(std::move(private_key)),
      iamBase_(std::move(iam_base)) {
  // Remote signing is set up only for an account with no local key. The lambda holds this, so it
  // is valid only while this Bucket stays at its address.
  if (privateKey_.empty() && !accessID_.empty()) {
    signBytes_ = [this](const base::Context& ctx, std::string_view data) { return signBlob(ctx, data); };
  }
}

std::string Bucket::objectURL(std::string_view name) const {
  return apiBase_ + "/b/" + base::PathEscape(bucket_) + "/o/" + base::PathEscape(name);
}

// Uses a single-request media upload with the object name in the query. The body is streamed from
// r with unknown length (-1), so the size comes from CountingReader once the upload finishes.
base::Result<int64_t> Bucket::Write(const base::Context& ctx, std::string_view name, base::Reader& r) {
  base::Values q;
  q.Set("name", name);
  q.Set("uploadType", "media");
  auto req = net::NewClientRequest(ctx, "POST", uploadBase_ + "/b/" + base::PathEscape(bucket_) + "/o?" + q.Encode());
  req.Header.Set("Content-Type", "application/octet-stream");
  int64_t n = 0;
  req.Body = std::make_unique<CountingReader>(r, n);
  req.ContentLength = -1;
  auto resp = client_->Do(req);
  if (!resp) return base::Fail(resp.error(), "uploading GCS object");
  if (resp->StatusCode != 200) return base::Fail(checkResponse(*resp), "uploading GCS object");
  (void)resp->Body->Close();
  // n is the number of bytes the reader yielded, not a size reported by the server.
  return n;
}

base::Result<base::ReadCloserPtr> Bucket::Open(const base::Context& ctx, std::string_view name) {
  // alt=media asks for the object's content instead of its metadata.
  auto resp = client_->Get(ctx, objectURL(name) + "?alt=media");
  if (!resp) return base::Fail(resp.error(), "opening GCS object");
  // A 404 maps to ErrObjectNotFound so callers can test for it with base::Is.
  if (resp->StatusCode == 404) {
    (void)resp->Body->Close();
    return base::Fail(ErrObjectNotFound);
  }
  if (resp->StatusCode != 200) return base::Fail(checkResponse(*resp), "opening GCS object");
  // On success the open body passes to the caller, who must close it.
  return std::move(resp->Body);
}

base::Result<Bucket::ObjectResource> Bucket::attrs(const base::Context& ctx, std::string_view name) {
  auto resp = client_->Get(ctx, objectURL(name));
  if (!resp) return base::Fail(resp.error(), "getting GCS object attributes");
  if (resp->StatusCode == 404) {
    (void)resp->Body->Close();
    return base::Fail(ErrObjectNotFound);
  }
  if (resp->StatusCode != 200) return base::Fail(checkResponse(*resp), "getting GCS object attributes");
  auto v = readJSON(*resp);
  if (!v || !v->is_object()) {
    return base::Fail(v ? base::Error::New("not a JSON object") : v.error(), "decoding GCS attributes");
  }
  // size and updated stay raw strings; Size and the listing code parse them.
  return ObjectResource{member(*v, "name"), member(*v, "size"), member(*v, "updated")};
}

base::Result<bool> Bucket::Exists(const base::Context& ctx, std::string_view name) {
  auto a = attrs(ctx, name);
  if (a) return true;
  // Only not-found becomes false; every other error is passed on.
  if (base::Is(a.error(), ErrObjectNotFound)) return false;
  return base::Fail(a.error());
}

base::Result<int64_t> Bucket::Size(const base::Context& ctx, std::string_view name) {
  auto a = attrs(ctx, name);
  if (!a) return base::Fail(a.error());
  // A missing or unparseable size gives 0 rather than an error.
  return parseSize(a->size);
}

base::Status Bucket::Delete(const base::Context& ctx, std::string_view name) {
  auto req = net::NewClientRequest(ctx, "DELETE", objectURL(name));
  auto resp = client_->Do(req);
  if (!resp) return base::Fail(resp.error(), "deleting GCS object");
  // A 404 counts as success, so deleting an object that does not exist is not an error.
  if (resp->StatusCode == 204 || resp->StatusCode == 404) {
    (void)resp->Body->Close();
    return base::Ok();
  }
  return base::Fail(checkResponse(*resp), "deleting GCS object");
}

// Pages through the listing by sending each page's nextPageToken back as pageToken until a page
// arrives without one. fn receives the raw name, size and updated strings of each item, and
// members not requested in fields read as "".
base::Status Bucket::listPrefix(const base::Context& ctx, std::string_view prefix, std::string_view fields,
                                const std::function<void(std::string_view, std::string_view, std::string_view)>& fn) {
  std::string token;
  for (;;) {
    base::Values q;
    q.Set("fields", fields);
    if (!token.empty()) q.Set("pageToken", token);
    q.Set("prefix", prefix);
    auto resp = client_->Get(ctx, apiBase_ + "/b/" + base::PathEscape(bucket_) + "/o?" + q.Encode());
    if (!resp) return base::Fail(resp.error(), "listing GCS objects");
    if (resp->StatusCode != 200) return base::Fail(checkResponse(*resp), "listing GCS objects");
    auto v = readJSON(*resp);
    if (!v || !v->is_object()) {
      return base::Fail(v ? base::Error::New("not a JSON object") : v.error(), "decoding GCS list response");
    }
    // A page without items still continues when it carries a token.
    if (auto* items = v->as_object().if_contains("items"); items && items->is_array()) {
      for (const auto& it : items->as_array()) fn(member(it, "name"), member(it, "size"), member(it, "updated"));
    }
    token = member(*v, "nextPageToken");
    if (token.empty()) return base::Ok();
  }
}

base::Result<std::vector<ObjectInfo>> Bucket::ListPrefix(const base::Context& ctx, std::string_view prefix) {
  std::vector<ObjectInfo> out;
  auto st = listPrefix(ctx, prefix, "nextPageToken,items(name,size,updated)",
                       [&](std::string_view name, std::string_view size, std::string_view updated) {
                         out.push_back({std::string(name), parseSize(size), parseTime(updated)});
                       });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<int64_t> Bucket::UsedSpace(const base::Context& ctx) {
  int64_t total = 0;
  // Requests only the sizes and, with an empty prefix, sums every object in the bucket;
  // unparseable sizes add 0.
  auto st = listPrefix(ctx, "", "nextPageToken,items(size)",
                       [&](std::string_view, std::string_view size, std::string_view) { total += parseSize(size); });
  if (!st) return base::Fail(st.error());
  return total;
}

// The V2 string to sign is: method, empty Content-MD5 and Content-Type, expiry, then the escaped
// resource. For bucket b, object "x y" and expiry 100, this gives "GET\n\n\n100\n/b/x%20y".
std::string Bucket::stringToSign(std::string_view name, int64_t expires) const {
  return fmt::format("GET\n\n\n{}\n{}", expires, escapeResourcePath("/" + bucket_ + "/" + std::string(name)));
}

// A local key takes precedence, and IAM signBlob is used only without one. With neither, signing
// fails with ErrCannotSign.
base::Result<std::string> Bucket::sign(const base::Context& ctx, std::string_view data) {
  if (!privateKey_.empty()) return signRS256(privateKey_, data);
  if (signBytes_) return signBytes_(ctx, data);
  return base::Fail(ErrCannotSign);
}

base::Result<std::string> Bucket::signBlob(const base::Context& ctx, std::string_view data) {
  // Sent through client_, so the request carries the bearer token from AuthTransport. The
  // signature is the base64-decoded signedBlob member.
  auto req = net::NewClientRequest(ctx, "POST",
                                   iamBase_ + "/v1/projects/-/serviceAccounts/" + base::PathEscape(accessID_) + ":signBlob");
  req.Header.Set("Content-Type", "application/json");
  req.SetBody(json::serialize(json::object{{"payload", base::Base64Std.Encode(data)}}));
  auto resp = client_->Do(req);
  if (!resp) return base::Fail(resp.error(), "calling IAM signBlob");
  if (resp->StatusCode != 200) return base::Fail(checkResponse(*resp), "calling IAM signBlob");
  auto v = readJSON(*resp);
  if (!v) return base::Fail(v.error(), "decoding IAM signBlob response");
  return base::Base64Std.Decode(member(*v, "signedBlob"));
}

base::Result<std::string> Bucket::SignedURL(const base::Context& ctx, std::string_view name, base::Duration lifetime) {
  // Without an access id no URL can be signed, even when a key is present.
  if (accessID_.empty()) return base::Fail(ErrCannotSign);
  // Expiry uses base::Now, not the Endpoints clock: 1000 s plus a 15-minute lifetime gives 1900.
  int64_t expires = (base::Now() + lifetime).UnixNano() / 1000000000;
  auto sig = sign(ctx, stringToSign(name, expires));
  if (!sig) return base::Fail(sig.error(), "signing GCS URL");
  // The path is escaped exactly as in the signed string. The signature is standard base64, then
  // query-escaped so that "+", "/" and "=" survive in the URL.
  return fmt::format("https://storage.googleapis.com{}?Expires={}&GoogleAccessId={}&Signature={}",
                     escapeResourcePath("/" + bucket_ + "/" + std::string(name)), expires,
                     base::QueryEscape(accessID_), base::QueryEscape(base::Base64Std.Encode(*sig)));
}

base::Result<std::unique_ptr<Bucket>> OpenBucket(const base::Context& ctx, std::string_view raw,
                                                 const Endpoints& endpoints) {
  auto u = base::ParseURL(raw);
  if (!u) return base::Fail(u.error(), "parsing GCS URL");
  if (u->Scheme != "gs" || u->Host.empty()) return base::Fail(fmt::format("invalid GCS URL {}", base::Quote(raw)));
  if (!u->Path.empty() && u->Path != "/") {
    return base::Fail(fmt::format("GCS URL must name a bucket, got path {}", base::Quote(u->Path)));
  }
  if (std::string emu = envOr("STORAGE_EMULATOR_HOST"); !emu.empty()) {
    while (!emu.empty() && emu.back() == '/') emu.pop_back();
    if (!emu.starts_with("http://") && !emu.starts_with("https://")) emu = "http://" + emu;
    return std::make_unique<Bucket>(u->Host, std::make_shared<net::Client>(), emu, "", "", endpoints.IAMCredentials);
  }
  (void)ctx;
  // The credential search and metadata lookups do not use ctx; they build their own contexts and
  // timeouts.
  auto creds = findDefaultCredentials(endpoints);
  if (!creds) return base::Fail(creds.error(), "loading GCS default credentials");
  auto client = std::make_shared<net::Client>();
  client->Transport = std::make_shared<AuthTransport>(creds->tokens, net::DefaultTransport());
  Identity id = readGCSCredentials(creds->json);
  // This runs only for metadata credentials, marked by an empty json. The email is read from the
  // server with a 5-second limit, and a failure leaves accessID empty: the bucket still opens but
  // cannot sign URLs.
  if (id.accessID.empty() && creds->json.empty()) {
    if (auto email = metadataGet(base::Context(), metadataHost(endpoints),
                                 "/computeMetadata/v1/instance/service-accounts/default/email", std::chrono::seconds(5))) {
      id.accessID = std::string(base::TrimSpace(*email));
    }
  }
  // Outside the emulator, requests go to the endpoints.Storage root.
  return std::make_unique<Bucket>(u->Host, std::move(client), endpoints.Storage, id.accessID, id.privateKey,
                                  endpoints.IAMCredentials);
}

}  // namespace tarnwick::gcs
