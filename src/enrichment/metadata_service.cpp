/*
 * Builds the bulk-lookup client and runs it. The factory fixes the base URL, header values and
 * batch size. BulkLookup then posts the package URLs one batch at a time through Exchange, decodes
 * each JSON answer with DecodeBulkLookupResponse and merges the records into one map. A non-200
 * status, a body read error or a decode error ends the whole lookup with no partial map, while an
 * answer that is not JSON is skipped.
 */
#include "enrichment/metadata_service.h"

#include "base/text.h"
#include "enrichment/exchange.h"
#include "registries/core/registry.h"

namespace tarnwick::enrichment {

namespace {

constexpr size_t kMaxBatch = 100;

// Compares only the media type before any ';'. "application/json; charset=utf-8" and
// "application/problem+json" pass, "text/html" does not. The size > 5 test keeps a bare "+json"
// from counting.
bool isJSONType(std::string_view contentType) {
  std::string_view media = base::TrimSpace(contentType.substr(0, contentType.find(';')));
  if (base::EqualFoldASCII(media, "application/json")) return true;
  return media.size() > 5 && base::EqualFoldASCII(media.substr(media.size() - 5), "+json");
}

}  // namespace

base::Result<MetadataServiceClient> NewMetadataServiceClient(std::string userAgent, std::string from,
                                                             std::string apiKey, int batchSize,
                                                             MetadataServiceOptions opts) {
  if (userAgent.empty()) return base::Fail("user agent is required");
  MetadataServiceClient c;
  // Drops one trailing '/', so ".../v1/" becomes ".../v1" and the join below gives
  // ".../v1/packages/bulk_lookup".
  c.baseURL_ = opts.BaseURL.empty() ? std::string(DefaultMetadataServiceURL) : std::move(opts.BaseURL);
  if (c.baseURL_.ends_with('/')) c.baseURL_.pop_back();
  c.userAgent_ = std::move(userAgent);
  c.from_ = std::move(from);
  c.apiKey_ = std::move(apiKey);
  // Zero, negatives and anything above 100 all become 100; 250 gives 100, while 40 stays 40.
  c.batchSize_ = batchSize >= 1 && batchSize <= static_cast<int>(kMaxBatch) ? static_cast<size_t>(batchSize) : kMaxBatch;
  c.http_ = std::move(opts.HTTPClient);
  // Set after the caller's client is moved in, so any Timeout the caller chose is overwritten.
  c.http_.Timeout = std::chrono::seconds(30);
  return c;
}

base::Result<std::map<std::string, PackageInfo>> MetadataServiceClient::BulkLookup(
    const base::Context& ctx, std::span<const std::string> purls) const {
  std::map<std::string, PackageInfo> out;
  // With 250 URLs and a batch size of 100, the batches are [0,100), [100,200) and [200,250). An
  // empty span sends nothing and returns an empty map.
  for (size_t start = 0; start < purls.size(); start += batchSize_) {
    const size_t end = std::min(purls.size(), start + batchSize_);
    std::string body = "{\"purls\":[";
    for (size_t i = start; i < end; ++i) {
      if (i > start) body += ',';
      base::AppendJSONString(body, purls[i]);
    }
    body += "]}";
    net::ClientRequest req = net::NewClientRequest(ctx, "POST", baseURL_ + "/packages/bulk_lookup");
    req.Header.Set("User-Agent", userAgent_);
    req.Header.Set("Accept", "application/json");
    req.Header.Set("Content-Type", "application/json");
    if (!from_.empty()) req.Header.Set("From", from_);
    if (!apiKey_.empty()) req.Header.Set("Authorization", "Bearer " + apiKey_);
    req.SetBody(std::move(body));
    auto a = detail::Exchange(http_, req);
    if (!a) return base::Fail(base::Wrap(a.error(), "executing request"));
    if (a->StatusCode != 200) return base::Failf("bulk lookup failed with status {}: {}", a->StatusCode, a->Body);
    // Anything but JSON (an HTML page from a proxy in the way, say) holds
    // no records.
    if (!isJSONType(a->Header.Get("Content-Type"))) continue;
    // Checked only after the content type, so a non-JSON answer whose body failed to read is still
    // skipped, not failed.
    if (a->BodyErr) return base::Fail(base::Wrap(a->BodyErr, "decoding response"));
    auto records = DecodeBulkLookupResponse(a->Body);
    if (!records) return base::Fail(base::Wrap(records.error(), "decoding response"));
    for (auto& [key, info] : *records) {
      // Fills RegistryURL from the record's Ecosystem; a key seen in an earlier batch is
      // overwritten.
      info.RegistryURL = core::DefaultURL(info.Ecosystem);
      out.insert_or_assign(key, std::move(info));
    }
  }
  return out;
}

}  // namespace tarnwick::enrichment
