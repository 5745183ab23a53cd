/*
 * Expires cached artifacts whose retention period has passed. The server loop builds rules from
 * the configuration, resolves pending source rules, then sweeps once at once and again after every
 * tick, each sweep under the job lock. A sweep first flushes buffered hits. It then walks artifact
 * ids in windows of kRetentionWindow, asking for candidates idle longer than the shortest
 * configured period, and hands each one to clearIfExpired. That function applies the candidate's
 * own period and asks the database to clear it. A sweep stops at retentionSweepCap clearings, on
 * cancellation, or at the first database failure.
 */
#include "server/retention.h"

#include <string>

#include "core/metrics/metrics.h"
#include "store/database/db.h"
#include "store/outage.h"

#include <fmt/format.h>

#include "server/server.h"

namespace tarnwick::server {

void sweepRetention(const base::Context& ctx, database::DB& db, const base::Logger& logger,
                    const retention::Registry& registry, const retention::Rules& rules, base::Time now) {
  // Zero or less means no rule has a positive period, so there is nothing to sweep.
  base::Duration shortest = rules.MinPositive();
  if (shortest <= base::Duration::zero()) return;
  // Uses still buffered in memory would make busy artifacts look idle.
  if (auto st = db.FlushHits(); !st) {
    if (outage::Noted(st.error(), outage::Cost::PassSkipped)) return;
    logger.Warn("retention: failed to write buffered hits, skipping this sweep", {{"error", st.error()}});
    return;
  }
  auto maxID = db.MaxArtifactID();
  if (!maxID) {
    if (outage::Noted(maxID.error(), outage::Cost::PassSkipped)) return;
    logger.Warn("retention: failed to read artifact ids", {{"error", maxID.error()}});
    return;
  }
  // Only artifacts idle for the shortest period anywhere can have expired;
  // each is then judged against its own period.
  base::Time scanCutoff = now - shortest;
  // The cap is read once per sweep, so a change takes effect from the next sweep.
  const int64_t cap = retentionSweepCap.load();
  int64_t cleared = 0, freed = 0;
  bool capped = false;
  // Windows start at 0, 5000, 10000 and so on while below the highest id; a highest id of 12000
  // gives three queries.
  for (int64_t lo = 0; lo < *maxID && !capped; lo += kRetentionWindow) {
    if (ctx.IsDone()) return;
    auto candidates = db.GetRetentionCandidates(lo, lo + kRetentionWindow, scanCutoff);
    if (!candidates) {
      if (outage::Noted(candidates.error(), outage::Cost::PassSkipped)) return;
      logger.Warn("retention: failed to scan artifacts", {{"from_id", lo}, {"error", candidates.error()}});
      return;
    }
    for (const database::RetentionCandidate& c : *candidates) {
      if (ctx.IsDone()) return;
      // The cap is checked before each clearing, so a sweep clears at most cap artifacts, and the
      // log reports whether the cap was reached.
      if (cleared >= cap) {
        capped = true;
        break;
      }
      auto expired = clearIfExpired(db, logger, registry, rules, now, c);
      if (!expired) {
        // The candidates left would each meet the same outage: the next
        // sweep takes them up.
        outage::Noted(expired.error(), outage::Cost::PassSkipped);
        return;
      }
      if (!*expired) continue;
      metrics::RecordArtifactEvicted("retention", c.Ecosystem);
      // An artifact of unknown size adds nothing to the freed bytes.
      freed += c.Size.value_or(0);
      cleared++;
    }
  }
  if (cleared > 0) {
    logger.Info("retention: sweep completed", {{"cleared", cleared}, {"freed_bytes", freed}, {"capped", capped}});
  }
}

base::Result<bool> clearIfExpired(database::DB& db, const base::Logger& logger, const retention::Registry& registry,
                                  const retention::Rules& rules, base::Time now,
                                  const database::RetentionCandidate& c) {
  auto key = registry.KeyForDBEcosystem(c.Ecosystem);
  // An ecosystem the registry has no key for is never cleared.
  if (!key) return false;
  // A rule still waiting for its stored name could name this very package
  // with a longer period: nothing of the ecosystem goes until it resolves.
  if (rules.Pending(*key)) return false;
  base::Duration period = rules.For(*key, c.PackagePURL);
  // A package without a positive period is never cleared.
  if (period <= base::Duration::zero()) return false;
  base::Time cutoff = now - period;
  if (!c.ExpiredBefore(cutoff)) return false;
  // The cutoff goes to the database along with the candidate's identity, and the database's
  // boolean result is the answer.
  auto r = db.ClearExpiredArtifact(c.VersionPURL, c.Filename, c.StoragePath, cutoff);
  if (!r) {
    // Only an unavailable database turns into an error, which ends the sweep. Any other failure is
    // logged and reads as not cleared.
    if (outage::Unavailable(r.error()) != nullptr) return base::Fail(r.error());
    logger.Warn("retention: failed to clear artifact record",
                {{"version_purl", c.VersionPURL}, {"filename", c.Filename}, {"error", r.error()}});
    return false;
  }
  return *r;
}

void Server::startRetentionLoop(const base::Context& ctx, const sourceResolvers& resolvers) {
  retention::Registry& registry = retention::DefaultRegistry();
  auto rules = cfg_.RetentionRules(registry);
  if (!rules) {
    logger_.Error("retention: invalid configuration, sweep disabled", {{"error", rules.error()}});
    return;
  }
  // With no positive period anywhere the loop is never started.
  if (rules->MinPositive() <= base::Duration::zero()) return;
  std::vector<std::string> covered = registry.Keys();
  std::vector<std::string> notApplied;
  for (std::string_view k : retention::kKeys) {
    // "generic" and every key the registry cannot look up are reported as not applied.
    if (k == "generic" || !registry.Lookup(k)) notApplied.emplace_back(k);
  }
  if (covered.empty()) {
    std::vector<std::string> all(std::begin(retention::kKeys), std::end(retention::kKeys));
    logger_.Info("retention: no ecosystem supports retention in this version, sweep disabled",
                 {{"default_not_applied", fmt::format("[{}]", fmt::join(all, " "))}});
    return;
  }
  base::Duration interval = cfg_.ParseRetentionSweepInterval();
  logger_.Info("retention enabled", {{"covered", fmt::format("[{}]", fmt::join(covered, " "))},
                                     {"default_not_applied", fmt::format("[{}]", fmt::join(notApplied, " "))},
                                     {"sweep_interval", interval}});
  ticker tick(interval);
  // Resolved before the first sweep, so resolvable pending rules already apply to it.
  resolveRetentionSources(ctx, logger_, resolvers, *rules);
  do {
    // The first sweep runs at once. A wait that returns false ends the loop, and rules are
    // resolved again before each later sweep.
    sweepRetention(ctx, *rules, clock_());
    if (!tick.wait(ctx)) return;
    resolveRetentionSources(ctx, logger_, resolvers, *rules);
  } while (true);
}

void Server::sweepRetention(const base::Context& ctx, const retention::Rules& rules, base::Time now) {
  // Runs under the job lock named "retention", with the process's default registry.
  runExclusive(ctx, "retention",
               [&] { server::sweepRetention(ctx, *db_, logger_, retention::DefaultRegistry(), rules, now); });
}

}  // namespace tarnwick::server
