/*
 * Serves the hosted-package API: HandleList, HandlePush and HandleDelete read the ecosystem and
 * the path after it, split it through hostedPath into name, version and file, pass the work to the
 * shared proxy, and turn its errors into JSON answers via writeError or writeUnavailable.
 * registerHostedRoutes leaves listing open and puts push and delete behind requireBearerToken.
 * Pushes stream the request body through maxBytesReader, so the upload limit is enforced while the
 * proxy reads it.
 */
#include "server/hosted_api.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "core/hosted/hosted.h"
#include "core/proxy.h"
#include "net/status.h"
#include "server/json_response.h"
#include "server/package_path.h"

namespace tarnwick::server {
namespace {

inline const base::Error errBodyTooLarge = base::Error::New("http: request body too large");

// The request body cut off at a limit: reading past it fails, so an
// oversized upload is refused rather than stored cut short.
class maxBytesReader : public base::ReadCloser {
 public:
  // A negative limit is treated as zero, so any non-empty body is refused.
  maxBytesReader(base::Reader& src, int64_t limit) : src_(src), left_(limit < 0 ? 0 : limit) {}
  base::IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {0, {}};
    // Ask for one byte more than allowed to tell "exactly the limit" apart
    // from "over it".
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left_ + 1));
    auto r = src_.Read(buf.first(want));
    // With a limit of 10 and a 4096-byte buffer, want is 11; if the source delivers all 11, only
    // 10 are reported, left_ drops to 0 and the read fails with errBodyTooLarge, the extra byte
    // being dropped.
    if (static_cast<int64_t>(r.n) > left_) {
      size_t n = static_cast<size_t>(left_);
      left_ = 0;
      return {n, errBodyTooLarge};
    }
    // Within the limit the source's result, its own error such as end of input included, passes
    // through unchanged.
    left_ -= static_cast<int64_t>(r.n);
    return r;
  }
  base::Status Close() override { return base::Ok(); }

 private:
  base::Reader& src_;
  int64_t left_;
};

boost::json::object artifactJSON(const handler::HostedArtifact& a) {
  boost::json::object o;
  o["version"] = a.Version;
  o["filename"] = a.Filename;
  o["sha256"] = a.SHA256;
  o["size"] = a.Size;
  o["pushed_at"] = base::FormatRFC3339Nano(a.PushedAt);
  return o;
}

// Exactly 64 hex digits of either case; an empty or 63-character value fails.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Joins segs[from, to) with '/'; from == to gives an empty string.
std::string joinSegments(const std::vector<std::string>& segs, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i > from) out += '/';
    out += segs[i];
  }
  return out;
}

struct hostedPathParts {
  std::string name, version, file;
};

// The name, version and (generic) file of a push or delete path; false when
// the request has been answered.
bool hostedPath(net::ResponseWriter& w, const net::Request& r, std::string_view ecosystem, bool requireFile,
                hostedPathParts& out) {
  auto segs = packagePathSegments(r);
  if (!segs) {
    writeError(w, net::StatusBadRequest, "BAD_REQUEST", segs.error().Message());
    return false;
  }
  // Without a file in the path, the last segment is the version and everything before it is the
  // name, so a name holding '/' survives: a/b/1.0 gives name "a/b", version "1.0".
  if (!handler::HostedFileInPath(ecosystem)) {
    if (segs->size() < 2) {
      writeError(w, net::StatusBadRequest, "BAD_REQUEST", "path must be /api/hosted/{ecosystem}/{name}/{version}");
      return false;
    }
    out = {joinSegments(*segs, 0, segs->size() - 1), segs->back(), ""};
    return true;
  }
  // Otherwise the path is exactly name, version and file; two segments pass only when no file is
  // required, which is how delete removes a whole version.
  if (segs->size() == 3) {
    out = {(*segs)[0], (*segs)[1], (*segs)[2]};
    return true;
  }
  if (segs->size() == 2 && !requireFile) {
    out = {(*segs)[0], (*segs)[1], ""};
    return true;
  }
  writeError(w, net::StatusBadRequest, "BAD_REQUEST",
             fmt::format("path must be /api/hosted/{}/{{name}}/{{version}}/{{file}}", ecosystem));
  return false;
}

}  // namespace

net::Middleware requireBearerToken(const std::string& token) {
  // Digests of equal length are compared in full, so neither the token's
  // length nor where a guess goes wrong shows in the timing.
  std::string want = base::Digest(base::HashAlgorithm::SHA256, token);
  return [want](net::Handler next) -> net::Handler {
    return [want, next](net::ResponseWriter& w, net::Request& r) {
      std::string_view auth = r.Header.Get("Authorization");
      bool ok = false;
      // The scheme word matches in any case and at least one character must follow it, so a bare
      // "Bearer " never reaches the comparison.
      if (auth.size() > 7 && base::EqualFoldASCII(auth.substr(0, 7), "bearer ")) {
        ok = base::ConstantTimeEqual(base::Digest(base::HashAlgorithm::SHA256, auth.substr(7)), want);
      }
      if (!ok) {
        w.Header().Set("WWW-Authenticate", "Bearer realm=\"proxy\"");
        writeError(w, net::StatusUnauthorized, "UNAUTHORIZED", "a valid bearer token is required");
        return;
      }
      next(w, r);
    };
  };
}

// Each route holds its own copy of h, keeping the handler alive as long as the router does; only
// the grouped PUT and DELETE routes go through the token check.
void registerHostedRoutes(net::Router& router, std::shared_ptr<HostedAPIHandler> h, const std::string& token) {
  router.Get("/api/hosted/{ecosystem}/*", [h](net::ResponseWriter& w, net::Request& r) { h->HandleList(w, r); });
  router.Group([&](net::Router& g) {
    g.Use(requireBearerToken(token));
    g.Put("/api/hosted/{ecosystem}/*", [h](net::ResponseWriter& w, net::Request& r) { h->HandlePush(w, r); });
    g.Delete("/api/hosted/{ecosystem}/*", [h](net::ResponseWriter& w, net::Request& r) { h->HandleDelete(w, r); });
  });
}

void HostedAPIHandler::HandlePush(net::ResponseWriter& w, net::Request& r) {
  std::string ecosystem(r.PathValue("ecosystem"));
  hostedPathParts p;
  if (!hostedPath(w, r, ecosystem, true, p)) return;
  auto target = handler::HostedTargetFor(ecosystem, p.name, p.version, p.file);
  if (!target) {
    writeError(w, net::StatusBadRequest, "BAD_REQUEST", target.error().Message());
    return;
  }
  base::ParsedQuery q = base::ParseQuery(r.RawQuery);
  std::string sha = q.values.Get("sha256");
  // Only a sha256 parameter that is present is checked; a present but empty value fails isHex64
  // and is refused.
  if (q.values.Has("sha256") && !isHex64(sha)) {
    writeError(w, net::StatusBadRequest, "BAD_REQUEST", "sha256 must be 64 hex characters");
    return;
  }

  // Maps push errors to answers: an over-limit body to 413, bad manifests or digests to 400, an
  // existing push to 409, a denied version or blocked scan to 403, outages to 503 through
  // writeUnavailable, and anything else to a logged 500.
  auto pushError = [&](const base::Error& err) {
    if (base::Is(err, errBodyTooLarge)) {
      writeError(w, net::StatusRequestEntityTooLarge, "BAD_REQUEST", "archive exceeds hosted.max_upload_size");
    } else if (base::Is(err, handler::ErrUnreadableManifest) || base::Is(err, handler::ErrManifestMismatch) ||
               base::Is(err, handler::ErrPushedDigestMismatch)) {
      writeError(w, net::StatusBadRequest, "BAD_REQUEST", err.Message());
    } else if (base::Is(err, handler::ErrAlreadyPushed)) {
      writeError(w, net::StatusConflict, "CONFLICT", err.Message());
    } else if (base::Is(err, handler::ErrVersionDenied) || base::Is(err, handler::ErrScanBlocked)) {
      writeError(w, net::StatusForbidden, "BAD_REQUEST", err.Message());
    } else if (!writeUnavailable(w, err)) {
      logger_.Error("failed to push package archive", {{"error", err}});
      writeError(w, net::StatusInternalServerError, "INTERNAL_ERROR", "failed to store archive");
    }
  };

  // Refused pushes are answered before a byte of the upload is read.
  if (auto st = proxy_->CheckPush(ecosystem, target->Name, target->Version, target->Filename); !st) {
    pushError(st.error());
    return;
  }
  maxBytesReader limited(*r.Body, maxUploadBytes_);
  // The first read, of up to 4096 bytes, finds an empty body before the proxy is called; a body
  // over a small limit already fails here with errBodyTooLarge.
  std::string first(4096, '\0');
  auto head = limited.Read(std::span<char>(first));
  if (head.err && !base::Is(head.err, base::ErrEOF)) {
    pushError(head.err);
    return;
  }
  if (head.n == 0) {
    writeError(w, net::StatusBadRequest, "BAD_REQUEST", "request body is empty");
    return;
  }
  first.resize(head.n);
  std::vector<base::ReadCloserPtr> parts;
  parts.push_back(base::NewStringReader(std::move(first)));
  // When the first read reached end of input the body is complete and only the buffered prefix is
  // passed on; otherwise the prefix is put back ahead of the rest of the limited body, so the
  // proxy sees every byte once.
  if (!head.err) parts.push_back(base::NopCloser(limited));
  auto body = base::MultiReader(std::move(parts));

  auto pushed = proxy_->PushLocalArtifact(r.Context(), ecosystem, *body, r.Header.Get("Content-Type"), target->Name,
                                          target->Version, target->Filename, sha);
  if (!pushed) {
    pushError(pushed.error());
    return;
  }
  logger_.Info("pushed package archive", {{"ecosystem", ecosystem},
                                          {"name", target->Name},
                                          {"version", target->Version},
                                          {"filename", target->Filename},
                                          {"sha256", pushed->SHA256}});
  boost::json::object resp;
  resp["ecosystem"] = ecosystem;
  resp["name"] = target->Name;
  // The artifact's version, filename, sha256, size and pushed_at join ecosystem and name in the
  // 201 body.
  for (auto& kv : artifactJSON(*pushed)) resp[kv.key()] = kv.value();
  writeJSON(w, resp, net::StatusCreated);
}

void HostedAPIHandler::HandleList(net::ResponseWriter& w, net::Request& r) {
  std::string ecosystem(r.PathValue("ecosystem"));
  auto segs = packagePathSegments(r);
  if (!segs) {
    writeError(w, net::StatusBadRequest, "BAD_REQUEST", segs.error().Message());
    return;
  }
  // The whole remaining path is the name here, with no version split off; support is checked only
  // after the path parses, so a malformed path is reported first.
  std::string name = joinSegments(*segs, 0, segs->size());
  if (!handler::HostedSupported(ecosystem)) {
    writeError(w, net::StatusBadRequest, "BAD_REQUEST", handler::ErrPushUnsupported.Message());
    return;
  }
  auto list = proxy_->LocalArtifacts(ecosystem, name);
  if (!list) {
    if (writeUnavailable(w, list.error())) return;
    logger_.Error("failed to list pushed archives", {{"error", list.error()}});
    writeError(w, net::StatusInternalServerError, "INTERNAL_ERROR", "failed to list pushed archives");
    return;
  }
  boost::json::array arts;
  // A name with nothing pushed gives an empty artifacts array and 200.
  for (const handler::HostedArtifact& a : *list) arts.push_back(artifactJSON(a));
  boost::json::object resp;
  resp["ecosystem"] = ecosystem;
  resp["name"] = name;
  resp["artifacts"] = std::move(arts);
  writeJSON(w, resp, net::StatusOK);
}

void HostedAPIHandler::HandleDelete(net::ResponseWriter& w, net::Request& r) {
  std::string ecosystem(r.PathValue("ecosystem"));
  hostedPathParts p;
  if (!hostedPath(w, r, ecosystem, false, p)) return;
  if (auto st = handler::ValidateHostedPath(ecosystem, p.name, p.version, p.file); !st) {
    writeError(w, net::StatusBadRequest, "BAD_REQUEST", st.error().Message());
    return;
  }
  // An empty file, which only a two-segment path produces, goes to DeleteLocalVersion; otherwise
  // just the named file is deleted.
  base::Status st = p.file.empty() ? proxy_->DeleteLocalVersion(ecosystem, p.name, p.version)
                                   : proxy_->DeleteLocalFile(ecosystem, p.name, p.version, p.file);
  if (!st) {
    // Nothing pushed at that version or file is a 404, not an internal error.
    if (base::Is(st.error(), handler::ErrNoPushedVersion) || base::Is(st.error(), handler::ErrNoPushedFile)) {
      writeError(w, net::StatusNotFound, "NOT_FOUND", st.error().Message());
      return;
    }
    if (writeUnavailable(w, st.error())) return;
    logger_.Error("failed to delete pushed version", {{"error", st.error()}});
    writeError(w, net::StatusInternalServerError, "INTERNAL_ERROR", "failed to delete pushed version");
    return;
  }
  logger_.Info("deleted pushed version",
               {{"ecosystem", ecosystem}, {"name", p.name}, {"version", p.version}, {"filename", p.file}});
  w.WriteHeader(net::StatusNoContent);
}

}  // namespace tarnwick::server
