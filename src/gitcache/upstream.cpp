#include "gitcache/upstream.h"

#include <cctype>
#include <cstring>

#include "base/text.h"

namespace tarnwick::gitcache {

namespace {

constexpr int64_t kMaxAnswer = int64_t{64} << 20;

// A small read buffer under the pkt-line reader, so a long advertisement is
// read in blocks rather than four bytes at a time.
class bufReader : public base::Reader {
 public:
  explicit bufReader(base::Reader& r) : r_(r) {}
  base::IOResult Read(std::span<char> out) override {
    if (pos_ == len_) {
      if (err_) return {0, err_};
      if (out.size() >= sizeof(buf_)) {
        auto rr = r_.Read(out);
        if (rr.n == 0) err_ = rr.err;
        return {rr.n, rr.n == 0 ? rr.err : base::Error()};
      }
      auto rr = r_.Read(buf_);
      pos_ = 0;
      len_ = rr.n;
      err_ = rr.err;
      if (len_ == 0) return {0, err_};
    }
    const size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_ + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  base::Reader& r_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  base::Error err_;
};

bool keptRef(std::string_view name) {
  return (name.starts_with("refs/heads/") || name.starts_with("refs/tags/")) && !name.ends_with("^{}");
}

void appendPkt(std::string& out, std::string_view payload) {
  out += fmt::format("{:04x}", payload.size() + 4);
  out += payload;
}

}  // namespace

std::string lsRefsRequestBody() {
  std::string b;
  appendPkt(b, "command=ls-refs\n");
  b += "0001";
  appendPkt(b, "symrefs\n");
  appendPkt(b, "ref-prefix HEAD\n");
  appendPkt(b, "ref-prefix refs/heads/\n");
  appendPkt(b, "ref-prefix refs/tags/\n");
  b += "0000";
  return b;
}

base::Error upstreamStatusError(int status) {
  if (status == 200) return {};
  if (status == 404 || status == 410) return base::Errorf("{}: status {}", errNotFoundUpstream, status);
  if (status == 401 || status == 403) return base::Errorf("{}: status {}", errUpstreamRefused, status);
  if (status >= 300 && status <= 399)
    return base::Errorf("{}: redirect (status {}) not followed", errUpstreamRefused, status);
  return base::Error::New(fmt::format("upstream returned status {}", status));
}

base::Result<net::Response> upstreamRequest(const net::Client& client, const base::Context& ctx,
                                            std::string_view method, const std::string& url, std::string body) {
  net::ClientRequest req = net::NewClientRequest(ctx, method, url);
  const bool hasBody = !body.empty();
  if (hasBody) req.SetBody(std::move(body));
  req.Header.Set("Git-Protocol", "version=2");
  req.Header.Set("User-Agent", "git/2 (tarnwick-proxy)");
  if (hasBody) {
    req.Header.Set("Content-Type", "application/x-git-upload-pack-request");
    req.Header.Set("Accept", "application/x-git-upload-pack-result");
  }
  auto resp = client.Do(req);
  if (!resp) return base::Fail(resp.error(), "upstream request");
  if (auto err = upstreamStatusError(resp->StatusCode)) {
    (void)resp->Body->Close();
    return base::Fail(err);
  }
  return std::move(*resp);
}

std::string symrefTarget(std::string_view caps, std::string_view name) {
  const std::string prefix = "symref=" + std::string(name) + ":";
  size_t i = 0;
  while (i < caps.size()) {
    while (i < caps.size() && std::isspace(static_cast<unsigned char>(caps[i]))) ++i;
    size_t j = i;
    while (j < caps.size() && !std::isspace(static_cast<unsigned char>(caps[j]))) ++j;
    std::string_view field = caps.substr(i, j - i);
    if (field.starts_with(prefix)) return std::string(field.substr(prefix.size()));
    i = j;
  }
  return {};
}

base::Result<upstreamRefs> parseV0Advertisement(pktReader& r, pktLine line) {
  upstreamRefs out;
  bool first = true;
  while (line.kind != pktKind::pktFlush) {
    if (line.kind == pktKind::pktData) {
      std::string_view p = line.payload;
      std::string_view refPart = p, caps;
      if (size_t nul = p.find('\0'); nul != std::string_view::npos) {
        refPart = p.substr(0, nul);
        caps = p.substr(nul + 1);
      }
      if (first) out.head = symrefTarget(caps, "HEAD");
      const size_t sp = refPart.find(' ');
      if (sp == std::string_view::npos) return base::Failf("invalid ref advertisement line {}", base::Quote(refPart));
      std::string_view name = refPart.substr(sp + 1);
      if (keptRef(name)) out.refs[std::string(name)] = std::string(refPart.substr(0, sp));
      first = false;
    }
    if (auto st = r.next(line); !st) return base::Fail(st.error(), "reading ref advertisement");
  }
  return out;
}

base::Result<upstreamRefs> lsRefs(const net::Client& client, const base::Context& ctx, const std::string& repoURL) {
  auto resp = upstreamRequest(client, ctx, "POST", repoURL + "/git-upload-pack", lsRefsRequestBody());
  if (!resp) return base::Fail(resp.error());
  auto body = base::LimitReader(std::move(resp->Body), kMaxAnswer);
  bufReader br(*body);
  pktReader pr(br);
  upstreamRefs out;
  pktLine line;
  for (;;) {
    if (auto st = pr.next(line); !st) return base::Fail(st.error(), "reading ls-refs response");
    if (line.kind == pktKind::pktFlush) break;
    if (line.kind != pktKind::pktData) continue;
    std::vector<std::string_view> fields;
    std::string_view p = line.payload;
    for (size_t i = 0; i <= p.size();) {
      size_t j = p.find(' ', i);
      if (j == std::string_view::npos) j = p.size();
      fields.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    if (fields.size() < 2) return base::Failf("invalid ls-refs line {}", base::Quote(p));
    if (fields[1] == "HEAD") {
      for (size_t k = 2; k < fields.size(); ++k) {
        if (fields[k].starts_with("symref-target:")) out.head = std::string(fields[k].substr(14));
      }
    } else if (keptRef(fields[1])) {
      out.refs[std::string(fields[1])] = std::string(fields[0]);
    }
  }
  (void)body->Close();
  return out;
}

base::Result<upstreamRefs> listUpstreamRefs(const net::Client& client, const base::Context& ctx,
                                            const std::string& repoURL) {
  auto resp = upstreamRequest(client, ctx, "GET", repoURL + "/info/refs?service=git-upload-pack", "");
  if (!resp) return base::Fail(resp.error());
  std::string type(resp->Header.Get("Content-Type"));
  if (!type.starts_with("application/x-git-upload-pack-advertisement")) {
    (void)resp->Body->Close();
    return base::Failf("upstream did not answer as a smart HTTP Git server (content type {})", base::Quote(type));
  }
  auto body = base::LimitReader(std::move(resp->Body), kMaxAnswer);
  bufReader br(*body);
  pktReader pr(br);
  auto readFirst = [&]() -> base::Result<pktLine> {
    auto line = pr.next();
    if (!line) return line;
    if (line->kind == pktKind::pktData && line->payload.starts_with("# service=")) {
      auto flush = pr.next();
      if (!flush) return flush;
      if (flush->kind != pktKind::pktFlush) return base::Fail("no flush after the service line");
      return pr.next();
    }
    return line;
  };
  auto first = readFirst();
  if (!first) return base::Fail(first.error(), "reading ref advertisement");
  if (first->kind == pktKind::pktData && first->payload == "version 2") {
    (void)body->Close();
    return lsRefs(client, ctx, repoURL);
  }
  if (first->kind == pktKind::pktData && first->payload == "version 1") {
    first = pr.next();
    if (!first) return base::Fail(first.error(), "reading ref advertisement");
  }
  auto out = parseV0Advertisement(pr, std::move(*first));
  (void)body->Close();
  return out;
}

}  // namespace tarnwick::gitcache
