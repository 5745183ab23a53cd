// Sharded repodata. Without the cooldown the index and the shards pass
// through the metadata cache unchanged (the index only when we could also
// serve it filtered, so clients never learn of a layout we cannot follow).
// With it, the index is rewritten every hour to masked shard names under
// cooldown-shards/, and only those names lead to shards, filtered.
#include <fmt/format.h>

#include <charconv>

#include "base/encoding.h"
#include "base/text.h"
#include "core/metadata/withheld_versions.h"
#include "core/proxy.h"
#include "handlers/conda/handler.h"
#include "handlers/conda/repodata_filter.h"
#include "handlers/conda/shard_index.h"
#include "identity/purl/ecosystem.h"

namespace tarnwick::handler {

// With the cooldown on, the upstream index goes out only with its shard names rewritten under this
// hour's mask for the channel and arch. Without it, the index is forwarded as cached, but only
// once it decodes and its shards layout resolves against url. A key already known to be absent is
// answered before any fetch, and any failure to read the index is logged and answered with a 404.
void CondaHandler::handleShardIndex(net::ResponseWriter& w, net::Request& r) {
  const std::string url = upstreamFor(r.Path);
  const std::string key = cacheKey(r.Path);
  if (answerAbsent(w, key)) return;
  auto res = fetchDocument(r, key, url, "identity");
  if (!res) return proxy_->writeMetadataFetchError(w, res.error());

  if (cooldownActive()) {
    const base::Time now = proxy_->clock();
    // The bucket is derived from whole Unix seconds, and the mask and every rewritten shard name
    // follow from it together with the channel and arch.
    const std::string bucket = conda::condaHourBucket(now.UnixNano() / 1'000'000'000);
    const conda::shardMask mask = conda::condaShardMask(r.PathValue("channel"), r.PathValue("arch"), bucket);
    auto rewritten = conda::rewriteCondaShardIndex(res->bytes(), url, bucket, mask);
    if (!rewritten) {
      proxy_->log().Info("serving no sharded repodata", {{"url", url}, {"error", rewritten.error()}});
      return net::Error(w, "404 page not found", 404);
    }
    // The names change with the hour: the index may be kept until then.
    constexpr int64_t kHourNs = int64_t{3600} * 1'000'000'000;
    // C++ % keeps the dividend's sign, so adding kHourNs and taking % again keeps intoHour in [0,
    // kHourNs) even for a clock before the epoch.
    const int64_t intoHour = ((now.UnixNano() % kHourNs) + kHourNs) % kHourNs;
    // Whole seconds left in the hour, rounded down and at least 1: at 10:59:30.5 intoHour is
    // 3570.5 s and left is 29; in the last second the division gives 0 and the floor of 1 applies.
    const int64_t left = std::max<int64_t>(1, (kHourNs - intoHour) / 1'000'000'000);
    markStale(w, res->stale);
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Cache-Control", fmt::format("public, max-age={}", left));
    w.WriteHeader(200);
    if (r.Method != "HEAD") (void)w.Write(*rewritten);
    return;
  }

  // A decode error comes first; the layout is checked only for an index that decoded, so err holds
  // the first failure.
  auto idx = conda::decodeCondaShardIndex(res->bytes());
  base::Error err = idx ? base::Error() : idx.error();
  if (idx) {
    if (auto layout = idx->shardsLayout(url); !layout) err = layout.error();
  }
  if (err) {
    proxy_->log().Info("serving no sharded repodata", {{"url", url}, {"error", err}});
    return net::Error(w, "404 page not found", 404);
  }
  markStale(w, res->stale);
  // Body, content type and encoding go out as the upstream sent them.
  proxy_->writeMetadataCachedResponseWithEncoding(w, r, "conda", key, res->bytes(), res->contentType,
                                                  res->contentEncoding);
}

void CondaHandler::handleShard(net::ResponseWriter& w, net::Request& r) {
  // Under the cooldown only the masked names served by handleCooldownShard lead to shards, so a
  // plain shard path is refused.
  if (cooldownActive()) return net::Error(w, "404 page not found", 404);
  std::string_view path = r.Path;
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is taken.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  if (!conda::isCondaShardFile(last)) return net::Error(w, "404 page not found", 404);
  proxyCached(w, r);
}

void CondaHandler::handleCooldownShard(net::ResponseWriter& w, net::Request& r) {
  const std::string_view channel = r.PathValue("channel");
  const std::string_view arch = r.PathValue("arch");
  const std::string_view bucket = r.PathValue("bucket");
  std::string_view rest = r.PathValue("rest");

  uint64_t hour = 0;
  auto [end, ec] = std::from_chars(bucket.data(), bucket.data() + bucket.size(), hour);
  // The bucket must be non-empty decimal digits consumed entirely: "12a", "+5" and a value too
  // large for uint64_t (result_out_of_range) are all refused. It is never compared with the clock.
  const bool plainNumber = !bucket.empty() && ec == std::errc() && end == bucket.data() + bucket.size();
  // An optional "shards/" prefix is cut from rest and remembered, so the upstream path keeps the
  // same directory.
  const bool inShards = base::CutPrefix(rest, "shards/");
  if (!plainNumber || rest.find('/') != std::string_view::npos || !conda::isCondaShardFile(rest)) {
    return net::Error(w, "404 page not found", 404);
  }

  // The first 64 characters are the masked hash in hex (32 bytes); text that is not hex ends in a
  // 404.
  auto masked = base::HexDecode(rest.substr(0, 64));
  if (!masked) return net::Error(w, "404 page not found", 404);
  // The mask is rebuilt from the request's channel, arch and bucket, the same inputs
  // handleShardIndex masks with, and applied to the decoded bytes to give the hash named upstream.
  const std::string hash = base::HexEncode(conda::applyShardMask(*masked, conda::condaShardMask(channel, arch, bucket)));
  // Example: channel "conda-forge", arch "linux-64", rest "shards/<64 hex>.msgpack.zst" gives
  // "/conda-forge/linux-64/shards/<hash>.msgpack.zst".
  const std::string upstreamPath = "/" + std::string(channel) + "/" + std::string(arch) + "/" +
                                   (inShards ? "shards/" : "") + hash + ".msgpack.zst";
  const std::string key = cacheKey(upstreamPath);
  const std::string url = upstreamFor(upstreamPath);
  auto res = proxy_->fetchOrCacheMetadata(r.Context(), "conda", key, url, "identity", nullptr, "*/*");
  if (!res) return proxy_->writeMetadataFetchError(w, res.error());

  std::string filtered;
  std::string_view body = res->bytes();
  // The cooldown is read again here: when it is off the fetched shard goes out unfiltered, and
  // when filtering fails the answer is a 502, not the unfiltered body.
  if (cooldownActive()) {
    auto out = filterCondaShard(body, upstreamPath);
    if (!out) {
      proxy_->log().Error("failed to filter conda shard", {{"path", upstreamPath}, {"error", out.error()}});
      return net::Error(w, "failed to filter shard", 502);
    }
    filtered = std::move(*out);
    body = filtered;
  }
  markStale(w, res->stale);
  w.Header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  if (r.Method != "HEAD") (void)w.Write(body);
}

// One withheldVersions, tagged with the shard path, collects every record the callback drops; the
// callback returns true for a record to remove.
base::Result<std::string> CondaHandler::filterCondaShard(std::string_view compressed, std::string_view path) {
  withheldVersions cooled(proxy_->log(), "conda", {"shard", std::string(path)});
  return conda::filterCondaShard(compressed, [&](std::string_view filename, std::string_view name,
                                                 std::string_view version, double timestamp) {
    return recordInCooldown(filename, name, version, timestamp, cooled);
  });
}

bool CondaHandler::recordInCooldown(std::string_view filename, std::string_view name, std::string_view version,
                                    double timestamp, withheldVersions& cooled) {
  // Each early false keeps the record: no name, a timestamp condaPublishTime cannot read, or no
  // cooldown policy.
  if (name.empty()) return false;
  std::optional<base::Time> published = conda::condaPublishTime(timestamp);
  if (!published) return false;
  std::shared_ptr<CooldownPolicy> policy = proxy_->cooldown();
  if (!policy) return false;
  // Judged at the Proxy's clock, the same clock the repodata filter uses.
  const cooldown::Decision d =
      policy->Evaluate("conda", purl::MakePURLString("conda", name, ""), *published, proxy_->clock());
  if (d.Allowed) return false;
  cooled.add("cooldown: filtering conda package", {{"name", std::string(name)},
                                                   {"version", std::string(version)},
                                                   {"filename", std::string(filename)}});
  return true;
}

}  // namespace tarnwick::handler
