/*
 * Asks an upstream smart HTTP Git server for its refs. Every request carries Git-Protocol
 * version=2 and a fixed User-Agent, and an HTTP status other than 200 becomes an error.
 * listUpstreamRefs GETs info/refs, checks the content type and parses the advertisement. When the
 * server announces v2, it follows with an ls-refs POST. Each answer body is read through a 64 MiB
 * limit and then closed.
 */
#include "gitcache/upstream.h"

#include "base/text.h"
#include "gitcache/replay.h"

namespace tarnwick::gitcache {

namespace {

// Upper bound in bytes on each upstream answer body that is parsed.
constexpr int64_t kMaxAnswer = int64_t{64} << 20;

void appendPkt(std::string& out, std::string_view payload) {
  // The length field counts its own 4 bytes, in four lowercase hex digits. "symrefs\n" is 8 bytes,
  // so it goes out as "000csymrefs\n".
  out += fmt::format("{:04x}", payload.size() + 4);
  out += payload;
}

}  // namespace

std::string lsRefsRequestBody() {
  std::string b;
  appendPkt(b, "command=ls-refs\n");
  // The v2 delimiter packet separates the command from its arguments; the final "0000" flush ends
  // the request.
  b += "0001";
  appendPkt(b, "symrefs\n");
  appendPkt(b, "ref-prefix HEAD\n");
  appendPkt(b, "ref-prefix refs/heads/\n");
  appendPkt(b, "ref-prefix refs/tags/\n");
  b += "0000";
  return b;
}

// Only 200 succeeds. 404 and 410 wrap errNotFoundUpstream, and 401, 403 and every 3xx wrap
// errUpstreamRefused, so redirects are never followed. Any other status gets a plain error.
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
  // Content-Type and Accept are sent only with a POST body; the info/refs GET goes without them.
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

base::Result<upstreamRefs> lsRefs(const net::Client& client, const base::Context& ctx, const std::string& repoURL) {
  auto resp = upstreamRequest(client, ctx, "POST", repoURL + "/git-upload-pack", lsRefsRequestBody());
  if (!resp) return base::Fail(resp.error());
  auto body = base::LimitReader(std::move(resp->Body), kMaxAnswer);
  bufferedReader br(*body);
  pktReader pr(br);
  auto out = readLsRefs(pr);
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
  bufferedReader br(*body);
  pktReader pr(br);
  auto adv = readAdvertisement(pr);
  (void)body->Close();
  if (!adv) return base::Fail(adv.error());
  // A v2 advertisement carries no refs, so a second request, ls-refs, fetches them.
  if (adv->v2) return lsRefs(client, ctx, repoURL);
  return std::move(adv->refs);
}

}  // namespace tarnwick::gitcache
