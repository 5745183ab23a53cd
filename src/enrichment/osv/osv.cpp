/*
 * Implements the OSV source on top of Exchange. postJSON builds each POST, and send turns an
 * Answer into either a usable 200 body or an error. Query, QueryBatch and Get then decode that
 * body with the wire-form decoders. New applies options in order to a Source already holding the
 * defaults, so a later option of the same kind overrides an earlier one. Batches go out one after
 * another, and the first failing batch discards every earlier result.
 */
#include "enrichment/osv/osv.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "enrichment/exchange.h"

namespace tarnwick::osv {

namespace {

// Sets only Content-Type and User-Agent; Accept-Encoding is added by Exchange.
net::ClientRequest postJSON(const base::Context& ctx, const Source& s, std::string_view path, std::string body) {
  net::ClientRequest req = net::NewClientRequest(ctx, "POST", s.baseURL + std::string(path));
  req.Header.Set("Content-Type", "application/json");
  req.Header.Set("User-Agent", s.userAgent);
  req.SetBody(std::move(body));
  return req;
}

// The answer of one request: its transport failure, its error status (the
// body quoted after failedWith) or its body's reading failure, each in the
// API's own words.
base::Result<enrichment::detail::Answer> send(const Source& s, net::ClientRequest& req, std::string_view failedWith,
                                              bool notFoundIsAnswer = false) {
  auto a = enrichment::detail::Exchange(s.httpClient, req);
  if (!a) return base::Fail(base::Wrap(a.error(), "executing request"));
  // Only Get passes true. Its 404 comes back without BodyErr being checked, leaving the caller to
  // test StatusCode. Every other non-200 becomes an error quoting at most maxErrorBody bytes of
  // body.
  if (a->StatusCode == 404 && notFoundIsAnswer) return a;
  if (a->StatusCode != 200) return base::Failf("{} with status {}: {}", failedWith, a->StatusCode, a->Body);
  if (a->BodyErr) return base::Fail(base::Wrap(a->BodyErr, "decoding response"));
  return a;
}

}  // namespace

// DefaultBaseURL has no trailing slash, so paths such as "/query" join directly onto it.
Source::Source() : baseURL(DefaultBaseURL), userAgent("vulns") { httpClient.Timeout = std::chrono::seconds(30); }

Option WithUserAgent(std::string userAgent) {
  // The captured string is copied into each Source the option is applied to, so one Option can be
  // reused.
  return [ua = std::move(userAgent)](Source& s) { s.userAgent = ua; };
}

Option WithBaseURL(std::string baseURL) {
  return [u = std::move(baseURL)](Source& s) {
    s.baseURL = u;
    if (s.baseURL.ends_with('/')) s.baseURL.pop_back();
  };
}

Option WithHTTPClient(net::Client c) {
  return [c = std::move(c)](Source& s) { s.httpClient = c; };
}

std::shared_ptr<Source> New(std::initializer_list<Option> opts) {
  auto s = std::make_shared<Source>();
  for (const Option& o : opts) o(*s);
  return s;
}

base::Result<std::vector<vulns::Vulnerability>> Source::Query(const base::Context& ctx, const purl::PURL& p) {
  net::ClientRequest req = postJSON(ctx, *this, "/query", EncodeQuery(p));
  auto a = send(*this, req, "query failed");
  if (!a) return base::Fail(a.error());
  auto out = DecodeQueryResponse(a->Body);
  if (!out) return base::Fail(base::Wrap(out.error(), "decoding response"));
  return out;
}

base::Result<std::vector<std::vector<vulns::Vulnerability>>> Source::QueryBatch(const base::Context& ctx,
                                                                                const std::vector<purl::PURL>& ps) {
  std::vector<std::vector<vulns::Vulnerability>> out;
  // With 2,500 packages, the batches hold 1,000, 1,000 and 500 queries. Their lists are appended
  // in order, so once every batch passes the count check, out[i] belongs to ps[i].
  for (size_t start = 0; start < ps.size(); start += maxBatchQueries) {
    const size_t end = std::min(ps.size(), start + maxBatchQueries);
    std::string body = "{\"queries\":[";
    for (size_t i = start; i < end; ++i) {
      if (i > start) body += ',';
      // Splices each EncodeQuery result in as is, separated by commas, giving
      // {"queries":[q1,q2,...]}.
      body += EncodeQuery(ps[i]);
    }
    body += "]}";
    net::ClientRequest req = postJSON(ctx, *this, "/querybatch", std::move(body));
    auto a = send(*this, req, "batch query failed");
    if (!a) return base::Fail(a.error());
    auto lists = DecodeBatchQueryResponse(a->Body);
    if (!lists) return base::Fail(base::Wrap(lists.error(), "decoding response"));
    // A list out of step with its query would pin one package's records on
    // another: an answer with a different count is refused whole.
    if (lists->size() != end - start) {
      return base::Fail(base::Wrap(base::Errorf("{} results for {} queries", lists->size(), end - start),
                                   "decoding response"));
    }
    for (auto& l : *lists) out.push_back(std::move(l));
  }
  return out;
}

base::Result<std::optional<vulns::Vulnerability>> Source::Get(const base::Context& ctx, std::string_view id) {
  // The id is escaped as a single path segment before being joined after "/vulns/".
  net::ClientRequest req = net::NewClientRequest(ctx, "GET", baseURL + "/vulns/" + base::PathEscape(id));
  req.Header.Set("User-Agent", userAgent);
  // Passing true makes an unknown id an empty optional rather than an error.
  auto a = send(*this, req, "get vulnerability failed", true);
  if (!a) return base::Fail(a.error());
  if (a->StatusCode == 404) return std::optional<vulns::Vulnerability>{};
  auto rec = vulns::DecodeVulnerability(std::string_view(a->Body));
  if (!rec) return base::Fail(base::Wrap(rec.error(), "decoding response"));
  return std::optional<vulns::Vulnerability>(std::move(*rec));
}

}  // namespace tarnwick::osv
