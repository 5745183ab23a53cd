/*
 * Puts the proxy's cooldown policy in front of handlers, normalising package keys and reporting
 * each withheld version's release time to every active cooldownRecorder. A rewrite takes a
 * recorder from watchCooldown, reads its expiry through cooldownExpiry, and must hand it to
 * unwatchCooldown, which deletes it. The file also holds the fail-closed replies for when publish
 * times cannot be read, the fetch of a document and its publish-times document side by side, and
 * gzip decoding of stored metadata counted against the memory budget.
 */
#include "core/metadata/cooldown_hooks.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/task.h"
#include "base/text.h"
#include "config/denylist.h"
#include "core/artifacts/serve.h"
#include "core/policy/denylist.h"
#include "core/proxy.h"
#include "core/requests/upstream_held.h"
#include "identity/packageurl/keys.h"
#include "identity/purl/ecosystem.h"

namespace tarnwick::handler {
namespace {

// The policy as handlers get it: package keys normalised, and every
// version it withholds reported to the rewrites that are watching.
class recordingCooldown final : public CooldownPolicy {
 public:
  explicit recordingCooldown(Proxy* p) : p_(p) {}
  bool Enabled() const override { return p_->Cooldown->Enabled(); }
  cooldown::Decision Evaluate(std::string_view ecosystem, std::string_view name, base::Time published,
                              base::Time now) const override {
    std::string buf;
    // buf is declared in this scope because the returned key view can refer to it, so it has to
    // outlive every use of key.
    const std::string_view key = packageurl::PolicyPackageKeyView(name, buf);
    cooldown::Decision d = p_->Cooldown->Evaluate(ecosystem, key, published, now);
    // A refusal passes AvailableAt to every active recorder; a zero time there marks the recorders
    // unknown.
    if (!d.Allowed) p_->withheld(d.AvailableAt);
    return d;
  }
  base::Duration For(std::string_view ecosystem, std::string_view name) const override {
    std::string buf;
    return p_->Cooldown->For(ecosystem, packageurl::PolicyPackageKeyView(name, buf));
  }
  bool IsAllowed(std::string_view ecosystem, std::string_view name, base::Time published) const override {
    std::string buf;
    const std::string_view key = packageurl::PolicyPackageKeyView(name, buf);
    if (p_->Cooldown->IsAllowed(ecosystem, key, published)) return true;
    // IsAllowed gives no release time, so it is rebuilt here from the publish time plus the
    // package's cooldown.
    p_->withheld(availableAt(ecosystem, key, published));
    return false;
  }

 private:
  base::Time availableAt(std::string_view ecosystem, std::string_view key, base::Time published) const {
    // A zero publish time or a non-positive cooldown gives the zero time, which withheld records
    // as unknown. Otherwise, for example, published at 10:00 with a 48-hour cooldown gives 10:00
    // two days later.
    if (published.IsZero()) return {};
    base::Duration d = p_->Cooldown->For(ecosystem, key);
    if (d <= base::Duration::zero()) return {};
    return published + d;
  }
  Proxy* p_;
};

// True once any listed version has no entry in times; an empty version list gives false.
bool missingAny(const std::vector<std::string>& versions, const publishTimes& times) {
  return std::any_of(versions.begin(), versions.end(), [&](const std::string& v) { return !times.contains(v); });
}

}  // namespace

std::shared_ptr<CooldownPolicy> Proxy::cooldown() {
  if (!Cooldown) return nullptr;
  // The view holds nothing but the proxy, so one serves every caller. It is
  // handed out without an owner: a view is only good while its proxy lives
  // anyway, and a shared count would be one more contended line per request.
  std::call_once(cooldownViewOnce, [this] { cooldownView = std::make_unique<recordingCooldown>(this); });
  // The aliasing constructor with an empty owner yields a non-null pointer whose use_count is zero
  // and whose destruction frees nothing.
  return std::shared_ptr<CooldownPolicy>(std::shared_ptr<void>(), cooldownView.get());
}

bool Proxy::cooldownEnabled() const { return Cooldown && Cooldown->Enabled(); }

bool Proxy::cooldownApplies(std::string_view ecosystem, std::string_view name) {
  if (!cooldownEnabled()) return false;
  return cooldownAppliesToPackage(ecosystem, purl::MakePURLString(ecosystem, name, ""));
}

bool Proxy::cooldownAppliesToPackage(std::string_view ecosystem, std::string_view packagePURL) {
  if (!cooldownEnabled()) return false;
  // A package is under cooldown only when its configured duration is positive.
  return cooldown()->For(ecosystem, packagePURL) > base::Duration::zero();
}

bool Proxy::mustFilterMetadata(std::string_view ecosystem, std::string_view name) {
  if (cooldownApplies(ecosystem, name)) return true;
  // Metadata is also filtered when the denylist names any version of the package, even with the
  // cooldown disabled.
  return Denylist && !Denylist->Versions(purl::MakePURLString(ecosystem, name, "")).empty();
}

// ---- watches ----

cooldownRecorder* Proxy::watchCooldown() {
  // The caller owns the recorder until it passes it to unwatchCooldown; until then it keeps
  // receiving every withheld release time.
  auto* rec = new cooldownRecorder();
  std::lock_guard lk(cooldownWatch.mu);
  cooldownWatch.active.insert(rec);
  return rec;
}

void Proxy::unwatchCooldown(cooldownRecorder* rec) {
  {
    std::lock_guard lk(cooldownWatch.mu);
    cooldownWatch.active.erase(rec);
  }
  // Deleted only after leaving the set under the lock, so withheld can no longer be iterating over
  // it.
  delete rec;
}

void Proxy::withheld(base::Time releaseAt) {
  // Every rewrite in progress hears of it, those of other documents too:
  // their expiry can only come earlier by it.
  std::lock_guard lk(cooldownWatch.mu);
  for (cooldownRecorder* rec : cooldownWatch.active) {
    if (releaseAt.IsZero()) {
      rec->unknown = true;
    } else if (rec->earliest.IsZero() || releaseAt < rec->earliest) {
      rec->earliest = releaseAt;
    }
  }
}

base::Time Proxy::cooldownExpiry(cooldownRecorder* rec, base::Time start) {
  base::Time earliest;
  bool unknown;
  {
    std::lock_guard lk(cooldownWatch.mu);
    earliest = rec->earliest;
    unknown = rec->unknown;
  }
  const base::Time limit = start + cooldownRewriteTTL();
  // With start 10:00 and a six-hour TTL the limit is 16:00: an earliest release at 12:00 returns
  // 12:00, while one at 18:00, none, or an unknown one returns 16:00.
  if (unknown || earliest.IsZero() || earliest > limit) return limit;
  return earliest;
}

base::Duration Proxy::cooldownRewriteTTL() const {
  const base::Duration d = ShortestCooldown;
  // Clamps ShortestCooldown into one minute to 24 hours: zero or negative gives 24 hours, 30
  // seconds gives one minute.
  if (d <= base::Duration::zero() || d > base::Hour * 24) return base::Hour * 24;
  if (d < base::Minute) return base::Minute;
  return d;
}

// ---- fail-closed replies ----

void Proxy::writeCooldownLookupError(net::ResponseWriter& w, std::string_view ecosystem, std::string_view package,
                                     const base::Error& err) {
  // A memory-budget refusal has already been answered there; any other failure becomes a 502, so
  // no version is served unchecked.
  if (writeUpstreamHeld(w, err)) return;
  log().Warn("cooldown: could not read publish times", {{"ecosystem", ecosystem}, {"package", package}, {"error", err}});
  net::Error(w, "failed to check cooldown", 502);
}

bool Proxy::serveCachedDespiteCooldownError(net::ResponseWriter& w, net::Request& r, std::string_view ecosystem,
                                            std::string_view name, std::string_view version,
                                            std::string_view filename, const base::Error& err) {
  // A denied version is never served from the cache, even on this fallback.
  if (versionDenied(Denylist.get(), ecosystem, name, version)) return false;
  auto cached = GetCachedArtifact(r.Context(), ecosystem, name, version, filename);
  // A failed cache lookup and a miss both leave the reply to the caller.
  if (!cached || !*cached) return false;
  // The file was admitted when it was cached; an upstream that cannot say
  // when it was published is no reason to withhold what we already hold.
  log().Warn("cooldown: could not read publish times, serving cached file",
             {{"ecosystem", ecosystem}, {"package", name}, {"version", version}, {"error", err}});
  ServeArtifactRequest(w, &r, std::move(**cached));
  return true;
}

// ---- timed documents ----

base::Status Proxy::fetchTimedMetadata(const base::Context& ctx, const listVersionsFunc& listVersions,
                                       const timedMetadata& t, timedDocuments& out) {
  // Written only by the check of the times lookup in progress, read after
  // it has been waited for.
  auto parsed = std::make_shared<publishTimes>();
  // A body whose times fail to parse fails the check, and is therefore treated like one that could
  // not be read.
  metadataCheckFunc check = [parsed, parse = t.parseTimes](std::string_view body) -> base::Status {
    auto times = parse(body);
    if (!times) return base::Fail(times.error());
    *parsed = std::move(*times);
    return base::Ok();
  };

  auto timesDone = std::make_shared<base::Event>();
  auto timesRes = std::make_shared<metadataResult>();
  // Everything is captured by value or shared pointer so the lambda stays valid when run detached;
  // the signal's destructor sets timesDone however the lookup exits, so the Wait below returns.
  auto lookupTimes = [this, ctx, t, check, timesDone, timesRes] {
    struct signal {
      base::Event& e;
      ~signal() { e.Set(); }
    } s{*timesDone};
    *timesRes = lookupMetadata(ctx, t.ecosystem, t.timesKey, t.timesURL, t.timesAccept, "", check);
  };
  // When no detached task can be started, the times are fetched here first and the document after,
  // one after the other.
  if (!base::TryRunDetached(lookupTimes)) lookupTimes();
  out.doc = lookupMetadata(ctx, t.ecosystem, t.docKey, t.docURL, "*/*", "identity", nullptr);
  timesDone->Wait();
  out.times = std::move(*timesRes);
  // A failure of either document is reported in out, not as a failed status; the caller picks the
  // reply.
  if (out.doc.err || out.times.err) return base::Ok();

  auto versions = listVersions(out.doc);
  if (!versions) return base::Fail(versions.error());
  // Only a times document served fresh from the cache is fetched again: it may predate versions
  // the document already lists.
  if (missingAny(*versions, *parsed) && out.times.fromCache) {
    log().Info("cooldown: publish times older than metadata, fetching them again",
               {{"ecosystem", t.ecosystem}, {"key", t.timesKey}});
    out.times = refreshMetadata(ctx, t.ecosystem, t.timesKey, t.timesURL, t.timesAccept, "", check);
    if (out.times.err) return base::Ok();
  }
  out.published = *parsed;
  // withheld returns this flag for a version missing from the times, so stale times withhold such
  // versions and fresh ones let them through.
  out.withholdUnknown = out.times.stale && missingAny(*versions, out.published);
  return base::Ok();
}

bool timedDocuments::withheld(Proxy& p, std::string_view ecosystem, std::string_view packageKey,
                              std::string_view version) const {
  auto it = published.find(std::string(version));
  if (it == published.end()) return withholdUnknown;
  // A zero publish time counts as known and is always allowed.
  if (it->second.IsZero()) return false;
  return !p.cooldown()->IsAllowed(ecosystem, packageKey, it->second);
}

std::string timedDocuments::rewriteDigest() const {
  std::string text;
  for (const metadataResult* r : {&doc, &times}) {
    // A document with no stored digest is hashed here. Each digest is prefixed by its length and a
    // colon, so the two cannot run together: "sha256:ab" becomes "9:sha256:ab".
    std::string d = r->digest.empty() ? "sha256:" + base::SHA256Hex(r->bytes()) : r->digest;
    text.append(std::to_string(d.size())).push_back(':');
    text.append(d);
  }
  text.append(withholdUnknown ? "true" : "false");
  return "sha256:" + base::SHA256Hex(text);
}

base::Result<std::string_view> Proxy::decodedMetadataView(const metadataResult& res, std::string& decoded,
                                                          membudget::Hold* hold) const {
  const std::string enc = base::ToLowerASCII(base::TrimSpace(res.contentEncoding));
  // Identity bytes are returned in place, without copying, and decoded is left untouched.
  if (enc.empty() || enc == "identity") return res.bytes();
  if (enc == "gzip" || enc == "x-gzip") {
    // The trailer's length (modulo 2^32) sizes the output once, instead of
    // growing it by doubling through a peak of twice the document.
    std::string_view gz = res.bytes();
    size_t hint = 0;
    // Shorter input has no room for a 10-byte header and an 8-byte trailer. The last four bytes
    // are the length, little-endian: bytes 00 10 00 00 give a hint of 4096.
    if (gz.size() >= 18) {
      for (int i = 0; i < 4; ++i) hint |= size_t(static_cast<unsigned char>(gz[gz.size() - 4 + i])) << (8 * i);
      // A hint past the size limit is dropped rather than presizing a buffer the decoder would
      // refuse.
      if (static_cast<int64_t>(hint) > metadataSizeLimit()) hint = 0;
    }
    // Charge counts the presized buffer at once without waiting; assigning it releases whatever
    // the hold counted before.
    if (hold != nullptr) *hold = Memory->Charge(static_cast<int64_t>(hint));
    auto out = gunzipBytes(gz, metadataSizeLimit(), hint);
    if (!out) return base::Fail(out.error());
    decoded = std::move(*out);
    // The capacity is counted, not the length, since that is what the buffer really occupies.
    if (hold != nullptr) hold->Resize(static_cast<int64_t>(decoded.capacity()));
    return std::string_view(decoded);
  }
  return base::Fail(base::Error::New("unsupported content encoding " + base::Quote(res.contentEncoding)));
}

base::Result<std::string> Proxy::decodedMetadataBody(const metadataResult& res) const {
  std::string decoded;
  auto view = decodedMetadataView(res, decoded);
  if (!view) return base::Fail(view.error());
  // An empty decoded buffer means the view points into res's bytes (or the decoded document was
  // empty), so a copy is returned; otherwise the buffer is moved out.
  return decoded.empty() ? std::string(*view) : std::move(decoded);
}

}  // namespace tarnwick::handler
