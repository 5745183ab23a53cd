#pragma once
// Loopback stand-ins for the services the enrichment asks: the OSV API and
// the package-metadata service answer as the real ones do (JSON documents,
// JSON error documents with their statuses, gzip to a client that accepts
// it), and record every request (Upstream::Requests()).
#include <boost/json.hpp>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/metadata/metadata.h"
#include "enrichment/vulns/vulnerability.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "registries/core/registry.h"
#include "support/upstream.h"

namespace tarnwick::enrichment::testing {

// Writes body as JSON, gzipped when the request accepts it.
inline void answerJSON(net::ResponseWriter& w, const net::Request& r, int status, std::string body) {
  w.Header().Set("Content-Type", "application/json");
  if (r.Header.Get("Accept-Encoding").find("gzip") != std::string::npos) {
    if (auto gz = handler::gzipBytes(body)) {
      w.Header().Set("Content-Encoding", "gzip");
      body = std::move(*gz);
    }
  }
  w.WriteHeader(status);
  (void)w.Write(body);
}

inline std::string readBody(net::Request& r) {
  if (!r.Body) return {};
  auto all = base::ReadAll(*r.Body);
  return all ? *all : std::string();
}

// Lets requests go on once n have arrived; a request still alone after the
// wait gives up, so code that asks one thing at a time fails instead of
// hanging.
class Barrier {
 public:
  explicit Barrier(int n) : n_(n) {}
  bool Arrive(base::Duration wait = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    return cv_.wait_for(lock, wait, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

// The OSV API under "/v1": records are found by an affected package's
// ecosystem and name and, when the query names a version, only while it
// affects that version.
class OSVFake {
 public:
  OSVFake() {
    up.Route("POST", "/v1/query", [this](net::ResponseWriter& w, net::Request& r) {
      if (hook && hook(w, r)) return;
      std::string out;
      if (!answerQuery(readBody(r), out)) return answerJSON(w, r, 400, R"({"code":3,"message":"Invalid query."})");
      answerJSON(w, r, 200, out);
    });
    up.Route("POST", "/v1/querybatch", [this](net::ResponseWriter& w, net::Request& r) {
      if (hook && hook(w, r)) return;
      boost::json::error_code ec;
      auto doc = boost::json::parse(readBody(r), ec);
      if (ec || !doc.is_object() || !doc.as_object().contains("queries")) {
        return answerJSON(w, r, 400, R"({"code":3,"message":"Invalid query."})");
      }
      std::string out = R"({"results":[)";
      bool first = true;
      for (const auto& q : doc.at("queries").as_array()) {
        std::string one;
        answerQuery(boost::json::serialize(q), one);
        out += (first ? "" : ",") + one;
        first = false;
      }
      answerJSON(w, r, 200, out + "]}");
    });
    up.Route("GET", "/v1/vulns/*", [this](net::ResponseWriter& w, net::Request& r) {
      std::string id = r.Path.substr(std::string_view("/v1/vulns/").size());
      std::lock_guard lock(mu_);
      for (const auto& [text, rec] : records_) {
        if (rec.ID == id) return answerJSON(w, r, 200, text);
      }
      answerJSON(w, r, 404, R"({"code":5,"message":"Bug not found."})");
    });
  }

  void Add(std::string record) {
    auto v = vulns::DecodeVulnerability(record);
    std::lock_guard lock(mu_);
    records_.emplace_back(std::move(record), std::move(*v));
  }
  std::string BaseURL() const { return up.URL() + "/v1"; }

  // Runs before a query is answered (to hold it, or to watch the client);
  // true when it answered instead.
  std::function<bool(net::ResponseWriter&, net::Request&)> hook;
  testsupport::Upstream up;

 private:
  bool answerQuery(const std::string& body, std::string& out) {
    boost::json::error_code ec;
    auto doc = boost::json::parse(body, ec);
    if (ec || !doc.is_object()) return false;
    const auto* pkg = doc.as_object().if_contains("package");
    if (!pkg || !pkg->is_object()) return false;
    auto str = [](const boost::json::object& o, const char* k) {
      const auto* v = o.if_contains(k);
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    const std::string eco = str(pkg->as_object(), "ecosystem"), name = str(pkg->as_object(), "name");
    const std::string version = str(doc.as_object(), "version");
    std::vector<std::string> hits;
    std::lock_guard lock(mu_);
    for (const auto& [text, rec] : records_) {
      bool concerns = false;
      for (const auto& a : rec.Affected) concerns = concerns || (a.Package.Ecosystem == eco && a.Package.Name == name);
      if (!concerns || (!version.empty() && !rec.IsVersionAffected(eco, name, version))) continue;
      hits.push_back(text);
    }
    // The API answers a query without results with an empty object.
    if (hits.empty()) {
      out = "{}";
      return true;
    }
    out = R"({"vulns":[)";
    for (size_t i = 0; i < hits.size(); ++i) out += (i ? "," : "") + hits[i];
    out += "]}";
    return true;
  }

  std::mutex mu_;
  std::vector<std::pair<std::string, vulns::Vulnerability>> records_;
};

// The package-metadata service's bulk lookup under "/api/v1": records are
// found by the package URL the request names and carry the service's own
// "purl" text.
class MetadataServiceFake {
 public:
  MetadataServiceFake() {
    up.Route("POST", "/api/v1/packages/bulk_lookup", [this](net::ResponseWriter& w, net::Request& r) {
      if (hook && hook(w, r)) return;
      boost::json::error_code ec;
      auto doc = boost::json::parse(readBody(r), ec);
      if (ec || !doc.is_object() || !doc.as_object().contains("purls")) {
        return answerJSON(w, r, 422, R"({"error":"purls is required"})");
      }
      std::string out = "[";
      std::lock_guard lock(mu_);
      for (const auto& p : doc.at("purls").as_array()) {
        auto it = records_.find(std::string(p.as_string()));
        if (it == records_.end()) continue;
        out += (out.size() > 1 ? "," : "") + it->second;
      }
      answerJSON(w, r, 200, out + "]");
    });
  }
  // The record (JSON text) answered for a requested package URL.
  void Put(std::string purl, std::string record) {
    std::lock_guard lock(mu_);
    records_[std::move(purl)] = std::move(record);
  }
  std::string BaseURL() const { return up.URL() + "/api/v1"; }

  std::function<bool(net::ResponseWriter&, net::Request&)> hook;
  testsupport::Upstream up;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> records_;
};

// Points an ecosystem's registered default base URL at a fake for the
// life of the value, as the server's lookups use the defaults.
class ScopedDefaultURL {
 public:
  ScopedDefaultURL(std::string_view ecosystem, std::string url) {
    for (core::Registration& r : core::BuiltinClients()) {
      if (r.Name != ecosystem) continue;
      saved_ = r;
      r.DefaultURL = std::move(url);
      core::Register(r);
    }
  }
  ~ScopedDefaultURL() {
    if (!saved_.Name.empty()) core::Register(saved_);
  }

 private:
  core::Registration saved_;
};

// Log lines written by a debug-level text handler.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger Logger() {
    return base::Logger(base::NewTextHandler(
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          lines.emplace_back(line);
        },
        {.level = base::Level::Debug}));
  }
};

}  // namespace tarnwick::enrichment::testing
