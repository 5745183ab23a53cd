#pragma once
// A loopback Conda channel host that answers as the public one does: a
// subdirectory's documents with an ETag, Last-Modified and 304s for either
// validator, JSON documents gzip-encoded when the client accepts gzip (and
// zstd-encoded when it accepts only zstd), package files by a redirect to a
// second host standing in for the content network, and 404 for anything
// the channel does not have (a subdirectory it lacks included).
//
//   testsupport::CondaChannel ch;
//   ch.Put("/conda-forge/noarch/repodata.json", doc);
//   ch.PutPackage("/conda-forge/linux-64/numpy-1.26.4-py312h_0.conda", bytes);
#include <zstd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/time.h"
#include "core/metadata/metadata.h"
#include "core/requests/request_paths.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "support/upstream.h"

namespace testsupport {

class CondaChannel {
 public:
  CondaChannel() : st_(std::make_shared<state>()) {
    auto st = st_;
    for (std::string_view m : {"GET", "HEAD"}) {
      host_.Route(m, "/*", [st](tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) { st->serveHost(w, r); });
      cdn_.Route(m, "/*", [st](tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) { st->serveCDN(w, r); });
    }
    st_->cdnURL = cdn_.URL();
  }

  std::string URL() const { return host_.URL(); }
  std::string CDNURL() const { return cdn_.URL(); }

  // A document of the channel at a decoded path.
  void Put(const std::string& path, std::string body, std::string contentType = "") {
    std::lock_guard lk(st_->mu);
    if (contentType.empty()) contentType = path.ends_with(".json") ? "application/json" : "application/octet-stream";
    st_->docs[path] = {std::move(body), std::move(contentType), st_->modified};
  }
  // A document sent exactly as given, with this Content-Encoding, whatever
  // the client accepts.
  void PutEncoded(const std::string& path, std::string body, std::string encoding) {
    std::lock_guard lk(st_->mu);
    st_->docs[path] = {std::move(body), "application/json", st_->modified, std::move(encoding)};
  }
  // A package file, served from the content network.
  void PutPackage(const std::string& path, std::string bytes) {
    std::lock_guard lk(st_->mu);
    st_->packages[path] = std::move(bytes);
  }
  void Remove(const std::string& path) {
    std::lock_guard lk(st_->mu);
    st_->docs.erase(path);
    st_->packages.erase(path);
  }
  // Requests for a decoded path at either host.
  int Hits(const std::string& path) const {
    std::lock_guard lk(st_->mu);
    auto it = st_->hits.find(path);
    return it == st_->hits.end() ? 0 : it->second;
  }
  std::vector<SeenRequest> Requests() const { return host_.Requests(); }

 private:
  struct doc {
    std::string body, contentType;
    tarnwick::base::Time modified;
    std::string fixedEncoding;
  };
  struct state {
    std::mutex mu;
    std::map<std::string, doc> docs;
    std::map<std::string, std::string> packages;
    std::map<std::string, int> hits;
    std::string cdnURL;
    tarnwick::base::Time modified = tarnwick::base::Time(std::chrono::seconds(1'690'000'000));

    void serveHost(tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) {
      std::unique_lock lk(mu);
      hits[r.Path]++;
      if (packages.contains(r.Path)) {
        lk.unlock();
        w.Header().Set("Location", cdnURL + "/files" + r.RawPath);
        w.WriteHeader(302);
        return;
      }
      auto it = docs.find(r.Path);
      if (it == docs.end()) return notFound(w);
      const doc d = it->second;
      lk.unlock();
      const std::string etag = "\"" + tarnwick::base::SHA256Hex(d.body).substr(0, 32) + "\"";
      w.Header().Set("ETag", etag);
      w.Header().Set("Last-Modified", tarnwick::base::FormatHTTPDate(d.modified));
      w.Header().Set("Cache-Control", "public, max-age=30");
      const std::string_view inm = r.Header.Get("If-None-Match");
      const std::string_view ims = r.Header.Get("If-Modified-Since");
      if (!inm.empty() ? tarnwick::handler::ifNoneMatchHits(inm, etag)
                       : (!ims.empty() && ims == tarnwick::base::FormatHTTPDate(d.modified))) {
        w.WriteHeader(304);
        return;
      }
      w.Header().Set("Content-Type", d.contentType);
      std::string body = d.body;
      const std::string_view accept = r.Header.Get("Accept-Encoding");
      if (!d.fixedEncoding.empty()) {
        w.Header().Set("Content-Encoding", d.fixedEncoding);
      } else if (r.Path.ends_with(".json") && accept.find("gzip") != std::string_view::npos) {
        w.Header().Set("Content-Encoding", "gzip");
        body = *tarnwick::handler::gzipBytes(body);
      } else if (r.Path.ends_with(".json") && accept.find("zstd") != std::string_view::npos) {
        w.Header().Set("Content-Encoding", "zstd");
        std::string z(ZSTD_compressBound(body.size()), '\0');
        z.resize(ZSTD_compress(z.data(), z.size(), body.data(), body.size(), 3));
        body = std::move(z);
      }
      w.Header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(200);
      (void)w.Write(body);
    }

    void serveCDN(tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) {
      std::string_view path = r.Path;
      std::unique_lock lk(mu);
      hits[std::string(path)]++;
      if (!path.starts_with("/files/")) return notFound(w);
      auto it = packages.find(std::string(path.substr(6)));
      if (it == packages.end()) return notFound(w);
      const std::string bytes = it->second;
      lk.unlock();
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Header().Set("ETag", "\"" + tarnwick::base::SHA256Hex(bytes) + "\"");
      w.Header().Set("Content-Length", std::to_string(bytes.size()));
      w.WriteHeader(200);
      (void)w.Write(bytes);
    }

    static void notFound(tarnwick::net::ResponseWriter& w) {
      w.Header().Set("Content-Type", "text/html");
      w.WriteHeader(404);
      (void)w.Write("<html><body><h1>404 Not Found</h1></body></html>\n");
    }
  };

  std::shared_ptr<state> st_;
  Upstream host_;
  Upstream cdn_;
};

}  // namespace testsupport
