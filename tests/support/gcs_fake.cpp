/*
 * Serves a small part of the GCS JSON API on a loopback port from a State that the fixture and the
 * server's handler share; the handler holds only a weak pointer, so a request arriving after the
 * fixture is gone is not handled by serve. Every request is first logged into seen and may be
 * answered by a one-shot failure set through FailNext; serve then picks the token, signBlob,
 * upload, listing, metadata, download or delete branch from the method and path. Object bytes live
 * in numbered files under a per-fixture temp directory, and the objects map, keyed by object name,
 * points at them.
 */
#include "support/gcs_fake.h"

#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/io.h"
#include "base/time.h"
#include "base/url.h"
#include "net/request.h"
#include "net/response_writer.h"
#include "net/server.h"

namespace testsupport {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tarnwick;

struct FakeGCS::State {
  struct Object {
    std::string file;
    int64_t size = 0;
    base::Time updated;
  };
  mutable std::mutex mu;
  // Sorted by name, which gives listings their lexical order and lets a page token be a plain
  // index.
  std::map<std::string, Object> objects;
  std::vector<Seen> seen;
  // Maximum items per listing page; a listing with more matching names gets a nextPageToken.
  size_t page = 1000;
  // Zero means no failure is pending; serve resets it to zero when it uses it, so it answers
  // exactly one request.
  int fail_status = 0;
  std::string fail_body;
  std::string dir;
  // Counter for upload file names; each upload takes a new number, so a failed or replacing upload
  // never writes over a live object's file.
  uint64_t seq = 0;
  std::unique_ptr<net::Server> srv;
};

namespace {

void reply(net::ResponseWriter& w, int status, const std::string& body, std::string_view type = "application/json") {
  w.Header().Set("Content-Type", type);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  (void)base::WriteAll(w, body);
}

json::object resource(const std::string& name, const FakeGCS::State::Object& o) {
  return {{"name", name}, {"size", std::to_string(o.size)}, {"updated", base::FormatRFC3339Nano(o.updated)}};
}

void serve(FakeGCS::State& st, net::ResponseWriter& w, net::Request& r) {
  // The raw, still-encoded path is preferred so an object name holding an encoded slash stays one
  // segment until it is unescaped below.
  std::string path = r.RawPath.empty() ? r.Path : r.RawPath;
  auto q = base::ParseQuery(r.RawQuery).values;
  // Only token and signBlob bodies are read here, up to 1 MiB; upload bodies are left unread for
  // the streaming loop below.
  bool capture = path == "/token" || path.ends_with(":signBlob");
  std::string body;
  if (capture) body = base::ReadAll(*r.Body, 1 << 20).value_or("");
  {
    std::lock_guard lk(st.mu);
    // Logged before the failure check, so a request answered by FailNext still shows up in
    // Requests.
    st.seen.push_back({r.Method, r.RequestURI, r.Header, body});
    if (st.fail_status) {
      int s = std::exchange(st.fail_status, 0);
      return reply(w, s, std::exchange(st.fail_body, {}), "text/plain");
    }
  }
  if (path == "/token") {
    return reply(w, 200, R"({"access_token":"fake-token","expires_in":3600,"token_type":"Bearer"})");
  }
  if (capture) {
    // Not a real signature: the test can still see what was asked to be signed.
    auto payload = base::Base64Std.Decode(json::value_to<std::string>(json::parse(body).at("payload")));
    std::string sig = "signed:" + payload.value_or("");
    return reply(w, 200, json::serialize(json::object{{"keyId", "k"}, {"signedBlob", base::Base64Std.Encode(sig)}}));
  }
  constexpr std::string_view kUpload = "/upload/storage/v1/b/";
  constexpr std::string_view kAPI = "/storage/v1/b/";
  // Any bucket is accepted; only the name query parameter picks the object.
  if (r.Method == "POST" && path.starts_with(kUpload) && path.ends_with("/o")) {
    std::string name = q.Get("name");
    std::string file;
    {
      std::lock_guard lk(st.mu);
      file = st.dir + "/" + std::to_string(++st.seq);
    }
    int64_t size = 0;
    {
      std::ofstream out(file, std::ios::binary);
      char buf[64 * 1024];
      for (;;) {
        auto res = r.Body->Read(buf);
        out.write(buf, static_cast<std::streamsize>(res.n));
        size += static_cast<int64_t>(res.n);
        if (res.err) {
          if (base::Is(res.err, base::ErrEOF)) break;
          // The upload broke off: nothing is committed.
          out.close();
          fs::remove(file);
          return reply(w, 400, "upload broken", "text/plain");
        }
      }
    }
    // Committed under the lock only after the whole body is on disk; an overwritten object's
    // previous file is deleted and the entry points at the new one.
    std::lock_guard lk(st.mu);
    auto& o = st.objects[name];
    if (!o.file.empty()) fs::remove(o.file);
    o = {file, size, base::Now()};
    return reply(w, 200, json::serialize(resource(name, o)));
  }
  if (!path.starts_with(kAPI)) return reply(w, 404, "not found", "text/plain");
  // The bucket segment is skipped without being checked, and rest keeps the leading slash:
  // "/storage/v1/b/bkt/o/a%2Fb" leaves "/o/a%2Fb".
  std::string_view rest = std::string_view(path).substr(kAPI.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return reply(w, 404, "not found", "text/plain");
  rest.remove_prefix(slash);
  if (rest == "/o" && r.Method == "GET") {
    std::string prefix = q.Get("prefix");
    // A page token is the index, among names matching prefix, of the first item to return. With
    // page size 2 and matching names a, b, c, the first call returns a and b with token "2"; a
    // call with that token passes over a and b and returns c with no token.
    size_t start = q.Get("pageToken").empty() ? 0 : std::stoul(q.Get("pageToken"));
    json::array items;
    std::string next;
    std::lock_guard lk(st.mu);
    size_t i = 0;
    for (const auto& [name, o] : st.objects) {
      if (!name.starts_with(prefix)) continue;
      if (i >= start && items.size() < st.page) items.push_back(resource(name, o));
      else if (i >= start) {
        next = std::to_string(i);
        break;
      }
      i++;
    }
    json::object doc{{"kind", "storage#objects"}, {"items", items}};
    if (!next.empty()) doc["nextPageToken"] = next;
    return reply(w, 200, json::serialize(doc));
  }
  if (!rest.starts_with("/o/")) return reply(w, 404, "not found", "text/plain");
  // Unescaping turns "a%2Fb" into the object name "a/b"; a malformed escape is answered with 400.
  auto name = base::PathUnescape(rest.substr(3));
  if (!name) return reply(w, 400, "bad name", "text/plain");
  std::unique_lock lk(st.mu);
  auto it = st.objects.find(*name);
  if (it == st.objects.end()) {
    lk.unlock();
    return reply(w, 404, R"({"error":{"code":404,"message":"No such object"}})");
  }
  // Copied so its fields stay usable after the lock is released or the map entry is erased.
  FakeGCS::State::Object o = it->second;
  if (r.Method == "DELETE") {
    fs::remove(o.file);
    st.objects.erase(it);
    lk.unlock();
    // A delete answers 204 with no body.
    w.WriteHeader(204);
    return;
  }
  if (r.Method != "GET") return reply(w, 405, "method not allowed", "text/plain");
  // Without alt=media the request is a metadata lookup and gets the object resource instead of its
  // bytes.
  if (q.Get("alt") != "media") {
    lk.unlock();
    return reply(w, 200, json::serialize(resource(*name, o)));
  }
  // Open while locked so a concurrent overwrite cannot remove the file
  // before it is open; stream after unlocking.
  std::ifstream in(o.file, std::ios::binary);
  lk.unlock();
  w.Header().Set("Content-Type", "application/octet-stream");
  // The length comes from the size counted during upload, not from the file.
  w.Header().Set("Content-Length", std::to_string(o.size));
  w.WriteHeader(200);
  char buf[64 * 1024];
  // Runs until a short read, still writing that last partial buffer through gcount; a failed write
  // to the client stops the stream.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    if (!base::WriteAll(w, std::string_view(buf, static_cast<size_t>(in.gcount())))) return;
  }
}

}  // namespace

FakeGCS::FakeGCS() : st_(std::make_shared<State>()) {
  // The temp root comes from TW_TEST_TMP when set and non-empty, else the system temp directory;
  // mkdtemp fills in the Xs in place, so tmpl then holds the created directory's path.
  const char* base = getenv("TW_TEST_TMP");
  std::string tmpl = std::string(base && *base ? base : fs::temp_directory_path().c_str()) + "/fakegcs-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  st_->dir = tmpl;
  std::weak_ptr<State> weak = st_;
  net::ServerOptions opts;
  opts.ReadTimeout = {};
  st_->srv = std::make_unique<net::Server>(
      [weak](net::ResponseWriter& w, net::Request& r) {
        if (auto st = weak.lock()) serve(*st, w, r);
      },
      opts);
  // Port 0 lets the system choose a free port, which Host and URL then report.
  if (auto s = st_->srv->Listen("127.0.0.1:0"); !s) throw std::runtime_error(s.error().Message());
  st_->srv->Start();
}

FakeGCS::~FakeGCS() {
  st_->srv->Close();
  std::error_code ec;
  // Closes the server before deleting the object files; removal errors go into ec so the
  // destructor does not throw.
  fs::remove_all(st_->dir, ec);
}

std::string FakeGCS::Host() const { return st_->srv->Addr(); }
std::string FakeGCS::URL() const { return "http://" + st_->srv->Addr(); }

void FakeGCS::SetPageSize(size_t n) {
  std::lock_guard lk(st_->mu);
  st_->page = n;
}

void FakeGCS::FailNext(int status, std::string body) {
  std::lock_guard lk(st_->mu);
  st_->fail_status = status;
  st_->fail_body = std::move(body);
}

std::vector<FakeGCS::Seen> FakeGCS::Requests() const {
  std::lock_guard lk(st_->mu);
  return st_->seen;
}

}  // namespace testsupport
