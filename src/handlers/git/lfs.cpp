// The Git LFS download API of a proxied repository: batch answers whose
// download links point here, objects served from the artifact cache and
// fetched once from the links the upstream handed out.
#include <algorithm>
#include <charconv>
#include <set>

#include <boost/json.hpp>

#include "base/io.h"
#include "base/time.h"
#include "base/url.h"
#include "core/artifacts/artifact_url.h"
#include "core/artifacts/serve.h"
#include "core/integrity/integrity_checks.h"
#include "core/proxy.h"
#include "handlers/git/handler.h"
#include "net/client.h"
#include "net/status.h"
#include "store/database/db.h"
#include "store/outage.h"

namespace tarnwick::handler {

namespace {

namespace bj = boost::json;

// Batch request bodies are read up to 1 MiB (1 << 20 bytes); a larger body gets 413.
constexpr int64_t kMaxBatchRequest = 1 << 20;
// Upstream batch answers are read through a reader limited to 16 MiB (16 << 20 bytes).
constexpr int64_t kMaxBatchResponse = 16 << 20;
// Used for the Content-Type of replies and for the Accept and Content-Type of upstream batch
// calls.
constexpr std::string_view kLFSType = "application/vnd.git-lfs+json";

// One error for every shape failure; callers map it to a status without telling the cases apart.
const base::Error errInvalidDocument = base::Error::New("invalid document");

// The upstream batch API answered something other than 200.
struct lfsUpstreamError {
  // Carried as an error payload, so callers can recover the upstream status with base::As.
  int status = 0;
};

// Exactly 64 lowercase hex digits; an uppercase digit or a shorter id is refused.
bool validOID(std::string_view oid) {
  return oid.size() == 64 &&
         std::all_of(oid.begin(), oid.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Decoding as the documents' readers do: unknown members ignored, null
// or missing ones left empty, a member of the wrong type a failure.
base::Result<std::string> textMember(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail(errInvalidDocument);
  return std::string(v->get_string());
}

base::Result<int64_t> intMember(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return int64_t{0};
  // Only values held as int64 pass: a float such as 1.0, or a positive integer beyond int64 (which
  // Boost.JSON holds as uint64), is a failure.
  if (v->is_int64()) return v->get_int64();
  return base::Fail(errInvalidDocument);
}

base::Result<bool> boolMember(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return base::Fail(errInvalidDocument);
  return v->get_bool();
}

// Missing or null gives nullptr with bad untouched. A wrong type also gives nullptr but sets bad,
// which callers check after the other members are read.
const bj::object* objectMember(const bj::object& o, std::string_view key, bool& bad) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) {
    bad = true;
    return nullptr;
  }
  return &v->get_object();
}

const bj::array* arrayMember(const bj::object& o, std::string_view key, bool& bad) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) {
    bad = true;
    return nullptr;
  }
  return &v->get_array();
}

base::Result<bj::value> parseJSON(std::string_view body) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));
  return v;
}

struct lfsBatchRequest {
  std::string operation;
  std::vector<std::string> transfers;
  bj::value ref;
  std::vector<lfsObject> objects;
  std::string hash_algo;
};

base::Result<lfsObject> decodeObject(const bj::value& v) {
  // A null element decodes as an empty object, whose empty oid serveLFSBatch then refuses with
  // 422.
  if (v.is_null()) return lfsObject{};
  if (!v.is_object()) return base::Fail(errInvalidDocument);
  auto oid = textMember(v.get_object(), "oid");
  auto size = intMember(v.get_object(), "size");
  if (!oid || !size) return base::Fail(errInvalidDocument);
  return lfsObject{*oid, *size};
}

base::Result<lfsBatchRequest> decodeBatchRequest(std::string_view body) {
  auto v = parseJSON(body);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail(errInvalidDocument);
  const bj::object& o = v->get_object();
  lfsBatchRequest req;
  auto op = textMember(o, "operation");
  auto algo = textMember(o, "hash_algo");
  if (!op || !algo) return base::Fail(errInvalidDocument);
  req.operation = *op;
  req.hash_algo = *algo;
  bool bad = false;
  // bad is checked only after "objects" too; an object that fails to decode returns earlier with
  // its own error.
  if (auto* ts = arrayMember(o, "transfers", bad)) {
    for (const auto& t : *ts) {
      // A null transfer name becomes an empty string, which never equals "basic".
      if (t.is_null()) req.transfers.emplace_back();
      else if (t.is_string()) req.transfers.emplace_back(t.get_string());
      else return base::Fail(errInvalidDocument);
    }
  }
  if (auto* objs = arrayMember(o, "objects", bad)) {
    for (const auto& ov : *objs) {
      auto obj = decodeObject(ov);
      if (!obj) return base::Fail(obj.error());
      req.objects.push_back(std::move(*obj));
    }
  }
  if (bad) return base::Fail(errInvalidDocument);
  // ref is kept as raw JSON of any type and forwarded upstream unchanged in shape.
  if (auto* ref = o.if_contains("ref")) req.ref = *ref;
  return req;
}

base::Result<lfsAction> decodeAction(const bj::value& v) {
  lfsAction a;
  // A null action decodes with an empty href, which both batch handling and lfsDownload treat as
  // no download.
  if (v.is_null()) return a;
  if (!v.is_object()) return base::Fail(errInvalidDocument);
  const bj::object& o = v.get_object();
  auto href = textMember(o, "href");
  auto in = intMember(o, "expires_in");
  auto at = textMember(o, "expires_at");
  if (!href || !in || !at) return base::Fail(errInvalidDocument);
  a.href = *href;
  a.expires_in = *in;
  a.expires_at = *at;
  bool bad = false;
  if (auto* h = objectMember(o, "header", bad)) {
    for (const auto& [k, hv] : *h) {
      // Null header values become empty strings.
      if (hv.is_null()) a.header[std::string(k)] = "";
      else if (hv.is_string()) a.header[std::string(k)] = std::string(hv.get_string());
      else return base::Fail(errInvalidDocument);
    }
  }
  if (bad) return base::Fail(errInvalidDocument);
  return a;
}

base::Result<lfsBatchResponse> decodeBatchResponse(std::string_view body) {
  auto v = parseJSON(body);
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail(errInvalidDocument);
  const bj::object& o = v->get_object();
  lfsBatchResponse resp;
  auto transfer = textMember(o, "transfer");
  auto algo = textMember(o, "hash_algo");
  if (!transfer || !algo) return base::Fail(errInvalidDocument);
  resp.transfer = *transfer;
  resp.hash_algo = *algo;
  bool bad = false;
  if (auto* objs = arrayMember(o, "objects", bad)) {
    for (const auto& ov : *objs) {
      lfsObjectResponse r;
      // A null object entry is kept as an empty response; its empty oid never matches a requested
      // one, so serveLFSBatch drops it.
      if (ov.is_null()) {
        resp.objects.push_back(std::move(r));
        continue;
      }
      if (!ov.is_object()) return base::Fail(errInvalidDocument);
      const bj::object& oo = ov.get_object();
      auto oid = textMember(oo, "oid");
      auto size = intMember(oo, "size");
      auto auth = boolMember(oo, "authenticated");
      if (!oid || !size || !auth) return base::Fail(errInvalidDocument);
      r.oid = *oid;
      r.size = *size;
      r.authenticated = *auth;
      if (auto* actions = objectMember(oo, "actions", bad)) {
        for (const auto& [name, av] : *actions) {
          auto a = decodeAction(av);
          if (!a) return base::Fail(a.error());
          r.actions[std::string(name)] = std::move(*a);
        }
      }
      if (auto* e = objectMember(oo, "error", bad)) {
        auto code = intMember(*e, "code");
        auto msg = textMember(*e, "message");
        if (!code || !msg) return base::Fail(errInvalidDocument);
        // The code is narrowed to int with a plain cast.
        r.error = lfsObjectError{static_cast<int>(*code), *msg};
      }
      // Checked per object, after both "actions" and "error" have been looked at.
      if (bad) return base::Fail(errInvalidDocument);
      resp.objects.push_back(std::move(r));
    }
  }
  if (bad) return base::Fail(errInvalidDocument);
  return resp;
}

bj::object encodeAction(const lfsAction& a) {
  bj::object o;
  o["href"] = a.href;
  if (!a.header.empty()) {
    bj::object h;
    for (const auto& [k, v] : a.header) h[k] = v;
    o["header"] = std::move(h);
  }
  // Zero or empty expiry fields are omitted; the links this proxy writes carry neither.
  if (a.expires_in != 0) o["expires_in"] = a.expires_in;
  if (!a.expires_at.empty()) o["expires_at"] = a.expires_at;
  return o;
}

bj::object encodeObject(const lfsObjectResponse& r) {
  bj::object o;
  o["oid"] = r.oid;
  o["size"] = r.size;
  // authenticated is written only when true.
  if (r.authenticated) o["authenticated"] = true;
  if (!r.actions.empty()) {
    bj::object acts;
    for (const auto& [name, a] : r.actions) acts[name] = encodeAction(a);
    o["actions"] = std::move(acts);
  }
  if (r.error) o["error"] = bj::object{{"code", r.error->code}, {"message", r.error->message}};
  return o;
}

void writeJSON(net::ResponseWriter& w, int status, const bj::value& v) {
  w.Header().Set("Content-Type", kLFSType);
  // The header is sent before the body, and the write result is ignored because the status is
  // already out.
  w.WriteHeader(status);
  (void)base::WriteAll(w, bj::serialize(v) + "\n");
}

void lfsError(net::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, bj::object{{"message", message}});
}

void writeLFSBatch(net::ResponseWriter& w, std::string_view transfer, const std::vector<lfsObjectResponse>& objects,
                   std::string_view hashAlgo) {
  bj::object o;
  // An empty transfer or hash_algo is omitted from the document.
  if (!transfer.empty()) o["transfer"] = transfer;
  bj::array objs;
  for (const auto& r : objects) objs.push_back(encodeObject(r));
  o["objects"] = std::move(objs);
  if (!hashAlgo.empty()) o["hash_algo"] = hashAlgo;
  writeJSON(w, net::StatusOK, o);
}

base::Error lfsUpstreamFailure(int status) {
  return base::Error::WithPayload(fmt::format("LFS batch API answered {}", status), lfsUpstreamError{status});
}

// The proxy core's identity of an object: one per repository, so the same
// object in two repositories is two entries sharing stored content.
std::string objectName(const gitRepository& repo) { return repo.upstreamName + "/" + repo.path; }

// Whether a failed download may be tried again with a fresh link: an
// expired or refused link may, wrong content and policy blocks may not.
bool retryLFSDownload(const base::Context& ctx, const base::Error& err) {
  // A done client context also stops the retry.
  return !ctx.IsDone() && !base::Is(err, errDigestMismatch) && !base::Is(err, errDownloadSize) &&
         !base::Is(err, ErrVersionDenied) && !base::Is(err, ErrScanBlocked);
}

struct downloadChoice {
  std::optional<lfsAction> action;
  int status = 0;
  std::string message;
};

// Only the first entry with the requested oid counts. Object errors 404 and 410 become 404, and
// any other error becomes 502. A download is used only if its href is an absolute http(s) URL with
// a host.
downloadChoice lfsDownload(const lfsBatchResponse& resp, std::string_view oid) {
  for (const auto& o : resp.objects) {
    if (o.oid != oid) continue;
    if (o.error) {
      if (o.error->code == 404 || o.error->code == 410) return {{}, net::StatusNotFound, "object not found"};
      return {{}, net::StatusBadGateway, "upstream refused the object"};
    }
    auto it = o.actions.find("download");
    if (it != o.actions.end() && validLFSHref(it->second.href)) return {it->second, 0, {}};
    return {{}, net::StatusBadGateway, "upstream gave no download for the object"};
  }
  // An oid missing from the answer is treated as not found.
  return {{}, net::StatusNotFound, "object not found"};
}

// "objects/<oid>/<size>": the oid and size, or none.
std::optional<std::pair<std::string, int64_t>> objectPath(std::string_view rest) {
  if (!rest.starts_with("objects/")) return std::nullopt;
  // Drops the 8 characters of "objects/".
  rest.remove_prefix(8);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view oid = rest.substr(0, slash), size = rest.substr(slash + 1);
  if (!validOID(oid) || size.empty()) return std::nullopt;
  // std::from_chars does not accept "+", so one is stripped here: "+12" reads as 12, while "++12"
  // fails.
  if (size.front() == '+') size.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
  // The whole text must parse. "-5" parses but is refused by n < 0, "12x" stops early, and a value
  // beyond int64 fails with result_out_of_range.
  if (ec != std::errc() || end != size.data() + size.size() || n < 0) return std::nullopt;
  return std::make_pair(std::string(oid), n);
}

}  // namespace

// ---- the kept-link table ----

bool validLFSHref(std::string_view href) {
  auto u = base::ParseURL(href);
  if (!u) return false;
  std::string scheme = u->Scheme;
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return (scheme == "https" || scheme == "http") && !u->Host.empty();
}

void lfsDownloads::put(const std::string& repo, const std::string& oid, int64_t size, base::Time now,
                       const lfsAction& action) {
  // Links that could not be fetched later are not stored at all.
  if (!validLFSHref(action.href)) return;
  // The cap is one hour when the upstream gave any expiry and five minutes otherwise; expires_in
  // and a parseable expires_at can only lower it, then 30 seconds come off. expires_in 600 keeps
  // the link 570 s, no expiry keeps it 270 s, and expires_in 20 gives a time already past, so
  // nothing is stored.
  const bool told = action.expires_in > 0 || !action.expires_at.empty();
  base::Time limit = now + (told ? base::Duration(std::chrono::hours(1)) : base::Duration(std::chrono::minutes(5)));
  if (action.expires_in > 0) {
    const base::Time in = now + base::Duration(std::chrono::seconds(action.expires_in));
    if (in < limit) limit = in;
  }
  if (!action.expires_at.empty()) {
    // An unparseable expires_at is ignored, but it still counted as an expiry above, so the cap
    // stays at one hour.
    if (auto at = base::ParseRFC3339(action.expires_at); at && *at < limit) limit = *at;
  }
  const base::Time expires = limit - base::Duration(std::chrono::seconds(30));
  if (!(expires > now)) return;
  std::lock_guard g(mu_);
  // The map is created on first use; get, drop and size treat its absence as empty.
  if (!entries_) entries_.emplace();
  auto& m = *entries_;
  // When full, expired entries are swept first; if it is still full, the entry with the smallest
  // (repo, oid) key is removed.
  if (m.size() >= kMax) {
    std::erase_if(m, [&](const auto& e) { return !(e.second.expires > now); });
    if (m.size() >= kMax) m.erase(m.begin());
  }
  // A later link for the same repository and oid replaces the earlier one, size and expiry
  // included.
  m[{repo, oid}] = kept{size, action, expires};
}

std::optional<lfsAction> lfsDownloads::get(const std::string& repo, const std::string& oid, int64_t size,
                                           base::Time now) {
  std::lock_guard g(mu_);
  if (!entries_) return std::nullopt;
  auto it = entries_->find({repo, oid});
  // The size must match as well, so a request for the same oid with another size never reuses the
  // link.
  if (it == entries_->end() || it->second.size != size || !(it->second.expires > now)) return std::nullopt;
  return it->second.action;
}

void lfsDownloads::drop(const std::string& repo, const std::string& oid) {
  std::lock_guard g(mu_);
  if (entries_) entries_->erase({repo, oid});
}

size_t lfsDownloads::size() {
  std::lock_guard g(mu_);
  return entries_ ? entries_->size() : 0;
}

// ---- routes ----

void GitHandler::serveLFS(net::ResponseWriter& w, net::Request& r, std::string_view repoPart, std::string_view rest) {
  auto repo = repository(repoPart);
  // Repository errors are answered as LFS JSON documents with the status from repository.
  if (repo.status != 0) return lfsError(w, repo.status, repo.message);
  if (rest == "objects/batch") {
    if (r.Method != "POST") return lfsError(w, net::StatusMethodNotAllowed, "method not allowed");
    return serveLFSBatch(w, r, repo.value);
  }
  auto obj = objectPath(rest);
  if (!obj) return lfsError(w, net::StatusNotFound, "not found");
  // Object downloads accept GET and HEAD; the batch route above accepts only POST.
  if (r.Method != "GET" && r.Method != "HEAD") return lfsError(w, net::StatusMethodNotAllowed, "method not allowed");
  serveLFSObject(w, r, obj->first, obj->second, repo.value);
}

void GitHandler::serveLFSBatch(net::ResponseWriter& w, net::Request& r, const gitRepository& repo) {
  // Over the limit gives 413; any other read failure, like an undecodable document, gives 400.
  auto body = base::ReadAll(*r.Body, kMaxBatchRequest);
  if (!body) {
    if (base::Is(body.error(), base::ErrTooLarge)) return lfsError(w, net::StatusRequestEntityTooLarge, "batch request too large");
    return lfsError(w, net::StatusBadRequest, "invalid batch request");
  }
  auto req = decodeBatchRequest(*body);
  if (!req) return lfsError(w, net::StatusBadRequest, "invalid batch request");
  if (req->operation != "download") return lfsError(w, net::StatusForbidden, "pushing is not supported");
  // An empty hash_algo is accepted; any value other than "sha256" gets 409.
  if (!req->hash_algo.empty() && req->hash_algo != "sha256")
    return lfsError(w, net::StatusConflict, "only sha256 objects are supported");
  // An empty transfer list is accepted; otherwise it must contain "basic", or the request gets
  // 422.
  if (!req->transfers.empty() && std::find(req->transfers.begin(), req->transfers.end(), "basic") == req->transfers.end())
    return lfsError(w, 422, "only the basic transfer is supported");
  std::map<std::string, int64_t> requested;
  for (const auto& o : req->objects) {
    // One bad object fails the whole batch. For a repeated oid, requested keeps the last size.
    if (!validOID(o.oid) || o.size < 0) return lfsError(w, 422, "invalid object");
    requested[o.oid] = o.size;
  }
  std::string ref;
  // ref travels to lfsBatch as serialized text and is parsed back there.
  if (!req->ref.is_null()) ref = bj::serialize(req->ref);
  auto resp = lfsBatch(r.Context(), ref, req->objects, repo);
  // On failure the cache may still answer; if it cannot, the upstream failure is reported.
  if (!resp) {
    if (auto cached = lfsBatchFromCache(r, req->objects, resp.error(), repo))
      return writeLFSBatch(w, "basic", *cached, "sha256");
    return serveLFSUpstreamError(w, r, resp.error(), repo);
  }
  std::vector<lfsObjectResponse> out;
  const base::Time t = now();
  for (const auto& o : resp->objects) {
    auto want = requested.find(o.oid);
    // Entries the client did not ask for, or whose size differs from the requested one, are
    // dropped from the reply.
    if (want == requested.end() || want->second != o.size) continue;
    lfsObjectResponse e;
    e.oid = o.oid;
    e.size = o.size;
    e.error = o.error;
    auto dl = o.actions.find("download");
    // The upstream link is replaced by one pointing back at this proxy and kept under the mirror
    // key, so the download that follows can use it without a second batch call.
    if (!o.error && dl != o.actions.end() && !dl->second.href.empty()) {
      e.authenticated = true;
      e.actions["download"] = lfsAction{lfsObjectURL(o.oid, o.size, repo), {}, 0, {}};
      lfsDownloads_.put(repo.key, o.oid, o.size, t, dl->second);
    }
    out.push_back(std::move(e));
  }
  // Replies always name the "basic" transfer and sha256, whatever the upstream omitted.
  writeLFSBatch(w, "basic", out, "sha256");
}

base::Result<lfsBatchResponse> GitHandler::lfsBatch(const base::Context& ctx, std::string_view ref,
                                                    const std::vector<lfsObject>& objects,
                                                    const gitRepository& repo) {
  bj::object doc;
  doc["operation"] = "download";
  doc["transfers"] = bj::array{"basic"};
  // An empty ref means none was sent.
  if (!ref.empty()) doc["ref"] = bj::parse(ref);
  bj::array objs;
  for (const auto& o : objects) objs.push_back(bj::object{{"oid", o.oid}, {"size", o.size}});
  doc["objects"] = std::move(objs);
  doc["hash_algo"] = "sha256";
  std::string_view base = repo.url;
  // One ".git" is stripped and added back, so repository URLs with or without it both reach
  // "<repo>.git/info/lfs/objects/batch".
  if (base.ends_with(".git")) base.remove_suffix(4);
  const std::string url = std::string(base) + ".git/info/lfs/objects/batch";
  net::ClientRequest req = net::NewClientRequest(ctx, "POST", url);
  req.Header.Set("Accept", kLFSType);
  req.Header.Set("Content-Type", kLFSType);
  req.SetBody(bj::serialize(doc));
  auto resp = proxy_->HTTPClient->Do(req);
  if (!resp) return base::Fail(resp.error());
  struct closeBody {
    net::Response& r;
    // Closes the body on every return once the request itself succeeded.
    ~closeBody() { (void)r.Body->Close(); }
  } closer{*resp};
  // Any non-200 status becomes an error carrying that status, which lfsBatchFromCache and
  // serveLFSUpstreamError branch on.
  if (resp->StatusCode != net::StatusOK) return base::Fail(lfsUpstreamFailure(resp->StatusCode));
  auto limited = base::LimitReader(base::NopCloser(*resp->Body), kMaxBatchResponse);
  auto body = base::ReadAll(*limited);
  if (!body) return base::Fail(base::Errorf("reading LFS batch response: {}", body.error()));
  auto decoded = decodeBatchResponse(*body);
  if (!decoded) return base::Fail(base::Errorf("reading LFS batch response: {}", decoded.error()));
  // An empty transfer is accepted; any named transfer other than "basic" is a failure.
  if (!decoded->transfer.empty() && decoded->transfer != "basic")
    return base::Fail(base::Errorf("LFS batch response uses the {} transfer", base::Quote(decoded->transfer)));
  return decoded;
}

std::optional<std::vector<lfsObjectResponse>> GitHandler::lfsBatchFromCache(net::Request& r,
                                                                            const std::vector<lfsObject>& objects,
                                                                            const base::Error& failure,
                                                                            const gitRepository& repo) {
  if (r.Context().IsDone()) return std::nullopt;
  // Falls back only on transport, read or decode failures, or on upstream 5xx; an upstream 4xx is
  // passed on instead.
  if (auto* up = base::As<lfsUpstreamError>(failure); up && up->status < 500) return std::nullopt;
  std::vector<lfsObjectResponse> out;
  std::set<std::string> seen;
  int cached = 0;
  for (const auto& o : objects) {
    // A repeated oid is listed once.
    if (!seen.insert(o.oid).second) continue;
    lfsObjectResponse e;
    e.oid = o.oid;
    e.size = o.size;
    // A failed lookup counts as not cached.
    auto has = proxy_->HasCachedArtifact(r.Context(), "git", objectName(repo), o.oid, o.oid);
    if (has && *has) {
      e.authenticated = true;
      e.actions["download"] = lfsAction{lfsObjectURL(o.oid, o.size, repo), {}, 0, {}};
      ++cached;
    } else {
      e.error = lfsObjectError{502, "upstream unavailable and object not cached"};
    }
    out.push_back(std::move(e));
  }
  // With nothing cached, the upstream failure is reported instead. With at least one cached
  // object, the others get per-object 502 errors.
  if (cached == 0) return std::nullopt;
  proxy_->Logger.Warn("git: LFS batch request failed, answering from the cache",
                      {{"repository", repo.key},
                       {"cached", cached},
                       {"objects", static_cast<int64_t>(out.size())},
                       {"error", failure}});
  return out;
}

void GitHandler::serveLFSUpstreamError(net::ResponseWriter& w, net::Request& r, const base::Error& failure,
                                       const gitRepository& repo) {
  if (r.Context().IsDone()) return;
  proxy_->Logger.Warn("git: LFS batch request failed", {{"repository", repo.key}, {"error", failure}});
  if (auto* up = base::As<lfsUpstreamError>(failure)) {
    // Upstream 404 maps to 404 and other statuses below 500 to "refused". 5xx and errors without a
    // status fall through to "upstream unavailable".
    if (up->status == 404) return lfsError(w, net::StatusNotFound, "repository not found");
    if (up->status < 500) return lfsError(w, net::StatusBadGateway, "upstream refused the request");
  }
  lfsError(w, net::StatusBadGateway, "upstream unavailable");
}

std::string GitHandler::lfsObjectURL(std::string_view oid, int64_t size, const gitRepository& repo) const {
  return fmt::format("{}/git/{}/{}.git/info/lfs/objects/{}/{}", baseURL_, base::PathEscape(repo.upstreamName),
                     repo.escapedPath, oid, size);
}

void GitHandler::serveLFSObject(net::ResponseWriter& w, net::Request& r, const std::string& oid, int64_t size,
                                const gitRepository& repo) {
  const std::string name = objectName(repo);
  // Within the per-repository name, the oid is both the version and the filename.
  auto cached = proxy_->GetCachedArtifact(r.Context(), "git", name, oid, oid);
  if (!cached) return proxy_->serveArtifactError(w, cached.error(), "failed to read cached LFS object");
  CacheResult result;
  if (*cached) {
    result = std::move(**cached);
  } else {
    auto fetched = fetchLFSObject(w, r, oid, size, repo);
    // fetchLFSObject has already written the reply whenever it returns nothing.
    if (!fetched) return;
    result = std::move(*fetched);
  }
  if (result.Artifact.MediaType.empty()) result.Artifact.MediaType = "application/octet-stream";
  ServeArtifactRequest(w, &r, std::move(result));
}

std::optional<CacheResult> GitHandler::fetchLFSObject(net::ResponseWriter& w, net::Request& r, const std::string& oid,
                                                      int64_t size, const gitRepository& repo) {
  // A kept link is tried first; only its absence costs a batch call.
  std::optional<lfsAction> action = lfsDownloads_.get(repo.key, oid, size, now());
  const bool fromTable = action.has_value();
  if (!action) {
    action = lfsFreshDownload(w, r, oid, size, repo);
    // lfsFreshDownload has already written the error reply.
    if (!action) return std::nullopt;
  }
  // HEAD is answered from the requested size without downloading, and the kept link stays in the
  // table for a later GET.
  if (r.Method == "HEAD") {
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(net::StatusOK);
    return std::nullopt;
  }
  // The link is dropped before use, so it serves one attempt; a retry asks the upstream for a
  // fresh one.
  lfsDownloads_.drop(repo.key, oid);
  auto res = cacheLFSObject(r.Context(), oid, size, repo, *action);
  // Only a link from the table is retried; a fresh link that fails is reported at once.
  if (!res && fromTable && retryLFSDownload(r.Context(), res.error())) {
    action = lfsFreshDownload(w, r, oid, size, repo);
    if (!action) return std::nullopt;
    res = cacheLFSObject(r.Context(), oid, size, repo, *action);
  }
  if (!res) {
    proxy_->serveArtifactError(w, res.error(), "failed to fetch LFS object");
    return std::nullopt;
  }
  return std::move(*res);
}

std::optional<lfsAction> GitHandler::lfsFreshDownload(net::ResponseWriter& w, net::Request& r, const std::string& oid,
                                                      int64_t size, const gitRepository& repo) {
  auto resp = lfsBatch(r.Context(), "", {lfsObject{oid, size}}, repo);
  if (!resp) {
    serveLFSUpstreamError(w, r, resp.error(), repo);
    return std::nullopt;
  }
  auto choice = lfsDownload(*resp, oid);
  if (!choice.action) {
    lfsError(w, choice.status, choice.message);
    return std::nullopt;
  }
  return choice.action;
}

base::Result<CacheResult> GitHandler::cacheLFSObject(const base::Context& ctx, const std::string& oid, int64_t size,
                                                     const gitRepository& repo, const lfsAction& action) {
  net::Header headers;
  // Header names from the upstream action are canonicalized before use.
  for (const auto& [k, v] : action.header) headers.Set(net::CanonicalHeaderKey(k), v);
  // The context and href from withSignedDownload are used both for the stored copy and for the
  // download.
  auto [signedCtx, href] = withSignedDownload(ctx, action.href, size);
  const std::string name = objectName(repo);
  // When not streaming, stored content with the same oid and size is copied instead of downloaded.
  // Lookup and copy failures are logged unless outage::Noted takes them, and then the download
  // goes ahead.
  if (!proxy_->StreamArtifacts) {
    auto stored = proxy_->DB->FindStoredContent(oid);
    if (!stored) {
      if (!outage::Noted(stored.error(), outage::Cost::Degraded)) {
        proxy_->Logger.Warn("git: looking up a stored copy of an LFS object failed",
                            {{"oid", oid}, {"error", stored.error()}});
      }
    } else if (*stored && (*stored)->Size == size) {
      Proxy::storedContent content{(*stored)->StoragePath, (*stored)->Size, (*stored)->ContentType.value_or("")};
      auto copied = proxy_->cacheStoredCopy(signedCtx, "git", name, oid, oid, href, oid, content);
      if (copied) return copied;
      if (!outage::Noted(copied.error(), outage::Cost::Degraded)) {
        proxy_->Logger.Warn("git: copying a stored LFS object failed, downloading it",
                            {{"oid", oid}, {"error", copied.error()}});
      }
    }
  }
  // The oid is passed as version, filename and again as the eighth argument.
  return proxy_->getOrFetchArtifactFromURL(signedCtx, "git", name, oid, oid, href, headers, oid, "");
}

}  // namespace tarnwick::handler
