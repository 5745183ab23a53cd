#pragma once
// A Git LFS server on a loopback port, shaped like a hosted forge's: a batch
// API under "<repo>.git/info/lfs/objects/batch" that answers downloads with
// signed, expiring links to an object host (here the same server, under
// "/objects/"), which wants the header the link names. Tests script the
// batch status, per-object errors and sizes, the links' expiry fields,
// links that have expired at the object host, and content that does not
// match its oid; downloads and batch calls are counted.
//
//   testsupport::LFSUpstream lfs;
//   std::string oid = lfs.Add("content");
//   // batch calls go to lfs.URL() + "/org/repo.git/info/lfs/objects/batch"
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/json.hpp>

#include "base/crypto.h"
#include "base/io.h"
#include "net/status.h"
#include "support/upstream.h"

namespace testsupport {

class LFSUpstream {
 public:
  LFSUpstream() {
    up.Route("POST", "/*", [this](tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) {
      // The recording server below has read the body already.
      auto seen = up.Requests();
      Batch(w, r, seen.empty() ? "" : seen.back().body);
    });
    up.Route("GET", "/objects/*", [this](tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) { object(w, r); });
  }

  std::string URL() const { return up.URL(); }

  // Stores content; returns its oid.
  std::string Add(const std::string& content) {
    std::string oid = tarnwick::base::SHA256Hex(content);
    std::lock_guard g(mu);
    objects[oid] = content;
    return oid;
  }

  // Scripts, read at each request.
  std::atomic<int> batchStatus{200};           // anything else: answered with that status
  std::map<std::string, int> objectErrors;     // oid -> error code in the batch answer
  std::map<std::string, int64_t> sizeAnswers;  // oid -> size the batch answer claims
  std::set<std::string> corrupt;               // oid -> the host sends other bytes
  std::optional<int64_t> expiresIn = 3600;
  std::string expiresAt;
  // Links handed out before this generation are refused, as expired links are.
  std::atomic<int> linkGeneration{0};

  std::atomic<int> batchCalls{0};
  int Downloads(const std::string& oid) {
    std::lock_guard g(mu);
    return downloads[oid];
  }

  Upstream up;
  std::mutex mu;
  std::map<std::string, std::string> objects;
  std::map<std::string, int> downloads;

  // The batch API, for a Git server that serves it beside its repositories.
  void Batch(tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r, const std::string& body) {
    namespace bj = boost::json;
    ++batchCalls;
    if (!r.Path.ends_with(".git/info/lfs/objects/batch") ||
        r.Header.Get("Accept") != "application/vnd.git-lfs+json") {
      return tarnwick::net::Error(w, "not found", 404);
    }
    w.Header().Set("Content-Type", "application/vnd.git-lfs+json");
    if (batchStatus != 200) {
      w.WriteHeader(batchStatus);
      (void)tarnwick::base::WriteAll(w, R"({"message":"scripted failure"})");
      return;
    }
    bj::value req = bj::parse(body.empty() ? "{}" : body);
    bj::array out;
    std::lock_guard g(mu);
    for (const auto& ov : req.at("objects").as_array()) {
      const std::string oid(ov.at("oid").as_string());
      int64_t size = ov.at("size").to_number<int64_t>();
      if (auto s = sizeAnswers.find(oid); s != sizeAnswers.end()) size = s->second;
      bj::object o{{"oid", oid}, {"size", size}};
      auto it = objects.find(oid);
      if (auto e = objectErrors.find(oid); e != objectErrors.end()) {
        o["error"] = bj::object{{"code", e->second}, {"message", "scripted error"}};
      } else if (it == objects.end()) {
        o["error"] = bj::object{{"code", 404}, {"message", "Object does not exist"}};
      } else {
        bj::object dl{{"href", fmt::format("{}/objects/{}?sig={}", up.URL(), oid, linkGeneration.load())},
                      {"header", bj::object{{"authorization", "RemoteAuth secret"}}}};
        if (expiresIn) dl["expires_in"] = *expiresIn;
        if (!expiresAt.empty()) dl["expires_at"] = expiresAt;
        o["authenticated"] = true;
        o["actions"] = bj::object{{"download", std::move(dl)}};
      }
      out.push_back(std::move(o));
    }
    (void)tarnwick::base::WriteAll(w, bj::serialize(bj::object{{"transfer", "basic"}, {"objects", std::move(out)}}));
  }

 private:

  void object(tarnwick::net::ResponseWriter& w, tarnwick::net::Request& r) {
    const std::string oid = r.Path.substr(std::string_view("/objects/").size());
    if (r.Header.Get("Authorization") != "RemoteAuth secret") return tarnwick::net::Error(w, "unauthorized", 401);
    if (r.RawQuery != fmt::format("sig={}", linkGeneration.load())) return tarnwick::net::Error(w, "link expired", 403);
    std::string content;
    {
      std::lock_guard g(mu);
      auto it = objects.find(oid);
      if (it == objects.end()) return tarnwick::net::Error(w, "not found", 404);
      ++downloads[oid];
      content = corrupt.contains(oid) ? std::string(it->second.size(), 'X') : it->second;
    }
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(content.size()));
    (void)tarnwick::base::WriteAll(w, content);
  }
};

}  // namespace testsupport
