/*
 * Asks every scanner that covers an artifact's ecosystem at once, under one deadline taken from
 * the caller's context, and merges their answers into one Result. Scan picks the entries with
 * applicable, runs evaluate for each (all but the last on detached tasks, the last on the calling
 * thread), waits on a WaitGroup and then reads the shared outcome. evaluate turns a failed call
 * into a block or a pass by mode and failOpen_, and under outcome's mutex appends findings and
 * keeps the first block, cancelling the shared context. NewGroup builds the entries from
 * configuration, checking the signing key and each mode.
 */
#include "core/scanner/group.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "base/sync.h"
#include "base/task.h"
#include "base/text.h"
#include "base/time.h"
#include "core/metrics/metrics.h"
#include "core/scanner/http.h"

namespace tarnwick::scanner {
namespace {

// Used when the configured timeout is empty, unparsable or not positive, and for the empty group
// built when scanning is off.
constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

// Why a call failed, read from the shared context rather than from the
// error: a transport reports the same deadline in many words.
std::string_view failureKind(const base::Context& ctx) {
  base::Error err = ctx.Err();
  // The context is checked first, so an expired deadline reads as "timeout" whatever words the
  // transport used.
  if (base::Is(err, base::ErrDeadlineExceeded)) return "timeout";
  // Any other context error, such as a cancel after another scanner's block, reads as "cancelled",
  // which evaluate drops without a verdict.
  if (err) return "cancelled";
  // The transport may notice the deadline a moment before the context's
  // timer marks it.
  if (auto d = ctx.Deadline(); d && base::MonoNow() >= *d) return "timeout";
  return "error";
}

}  // namespace

// What the tasks of one Scan share.
struct Group::outcome {
  // Guards findings and blocked; cancel is set before any task starts and is only called
  // afterwards.
  std::mutex mu;
  std::vector<Finding> findings;             // in completion order
  std::optional<scanner::Result> blocked;    // the first blocking result
  base::CancelFunc cancel;
};

Group::Group(std::vector<entry> entries, base::Duration timeout, bool failOpen, base::Logger logger)
    : entries_(std::move(entries)), timeout_(timeout), failOpen_(failOpen), logger_(std::move(logger)) {}

// The pointers point into entries_, which only the constructor sets, so they stay valid as long as
// the Group does.
std::vector<const Group::entry*> Group::applicable(std::string_view ecosystem) const {
  std::vector<const entry*> out;
  for (const entry& e : entries_) {
    // An entry with no ecosystems matches every ecosystem; the set uses plain std::less, so the
    // view must become a string to look it up.
    if (e.ecosystems.empty() || e.ecosystems.contains(std::string(ecosystem))) out.push_back(&e);
  }
  return out;
}

bool Group::Covers(std::string_view ecosystem) const { return !applicable(ecosystem).empty(); }

// Only "block" entries count: a group whose only scanner for "npm" is in monitor mode gives
// Blocks("npm") false.
bool Group::Blocks(std::string_view ecosystem) const {
  for (const entry* e : applicable(ecosystem)) {
    if (e->mode == "block") return true;
  }
  return false;
}

scanner::Result Group::Scan(const base::Context& ctx, const Request& req) const {
  std::vector<const entry*> entries = applicable(req.Ecosystem);
  // Nothing to ask, so the artifact passes with no findings and no deadline is made.
  if (entries.empty()) return scanner::Result{.Allowed = true};

  auto [gctx, cancel] = base::WithTimeout(ctx, timeout_);
  outcome out;
  out.cancel = cancel;

  base::WaitGroup wg;
  // run captures this frame by reference, so no return or rethrow may happen before every task has
  // finished.
  auto run = [&](const entry* e) { evaluate(gctx, *e, req, out); };
  // The last scanner is asked from this thread, which would only wait
  // otherwise; a task that cannot get a thread runs here too, one after
  // another, which is slower but still judges the artifact.
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    // Counted before the task can start, so Wait cannot pass a task that has not yet called Done.
    wg.Add();
    const entry* e = entries[i];
    bool started = base::TryRunDetached([&run, &wg, e] {
      // The destructor calls Done even if run throws inside the task.
      struct done {
        base::WaitGroup& wg;
        ~done() { wg.Done(); }
      } d{wg};
      run(e);
    });
    // The task never ran, so its count is taken back and it runs here instead.
    if (!started) {
      wg.Done();
      run(e);
    }
  }
  try {
    // With three entries, two go to tasks and the third is asked here.
    run(entries.back());
  } catch (...) {
    wg.Wait();  // the tasks still use this frame
    throw;
  }
  wg.Wait();
  // Releases the deadline's resources once every call is over; a block may already have called it.
  cancel();

  std::lock_guard lk(out.mu);
  if (out.blocked) {
    scanner::Result res = std::move(*out.blocked);
    // A block still carries the findings of every scanner that answered, in completion order, not
    // only the blocker's.
    res.Findings = std::move(out.findings);
    return res;
  }
  return scanner::Result{.Allowed = true, .Findings = std::move(out.findings)};
}

void Group::evaluate(const base::Context& ctx, const entry& e, const Request& req, outcome& out) const {
  // Copied because Name returns a view and the name outlives several calls below.
  const std::string name(e.scanner->Name());
  std::vector<Finding> findings;
  std::optional<scanner::Result> blocked;

  base::MonoTime start = base::MonoNow();
  auto verdict = e.scanner->Scan(ctx, req);
  if (!verdict) {
    // Read from the context, not the error, so every timeout is labelled alike.
    std::string_view kind = failureKind(ctx);
    metrics::RecordScanError(req.Ecosystem, name, kind, req.PURL, req.Filename, "", "", verdict.error());
    if (kind == "cancelled") return;
    // A timeout or transport failure passes the artifact here; only a block-mode scanner without
    // fail-open blocks on failure.
    if (e.mode == "monitor" || failOpen_) {
      logger_.Warn("scanner call failed, treating as allowed",
                   {{"scanner", name}, {"mode", e.mode}, {"error", verdict.error()}});
      return;
    }
    logger_.Warn("scanner call failed, blocking artifact",
                 {{"scanner", name}, {"mode", e.mode}, {"error", verdict.error()}});
    // InfraError tells callers this block came from a failed call, not from the scanner's
    // judgement.
    blocked = scanner::Result{.Allowed = false,
                              .Reason = fmt::format("scanner {} failed: {}", base::Quote(name),
                                                    verdict.error().Message()),
                              .ScannerName = name,
                              .InfraError = true};
  } else {
    // Only answered calls record a verdict and latency; start is unused on failure.
    metrics::RecordScanResult(req.Ecosystem, name, verdict->Allowed, base::MonoNow() - start);
    findings = std::move(verdict->Findings);
    // Monitor verdicts only log; their findings are still merged below.
    if (e.mode == "monitor") {
      if (!verdict->Allowed) {
        logger_.Warn("monitor scanner flagged artifact", {{"scanner", name}, {"reason", verdict->Reason}});
      }
    } else if (!verdict->Allowed) {
      blocked = scanner::Result{.Allowed = false, .Reason = std::move(verdict->Reason), .ScannerName = name};
    }
  }

  std::lock_guard lk(out.mu);
  out.findings.insert(out.findings.end(), std::make_move_iterator(findings.begin()),
                      std::make_move_iterator(findings.end()));
  // Only the first block is kept; a later block's reason is dropped but its findings stay.
  if (blocked && !out.blocked) {
    out.blocked = std::move(blocked);
    // The first block decides; the calls still running are not worth
    // waiting for.
    out.cancel();
  }
}

base::Result<std::shared_ptr<Group>> NewGroup(const config::ScanningConfig& cfg, base::Logger logger) {
  if (!logger) logger = base::DefaultLogger();
  // Scanning off gives a group with no entries, so Enabled is false and no signing key is needed.
  if (!cfg.Enabled) return std::make_shared<Group>(std::vector<Group::entry>{}, kDefaultTimeout, cfg.FailOpen, logger);
  if (cfg.SigningKeyExpanded().empty()) {
    return base::Fail("scanning.signing_key is required when scanning.enabled is true");
  }
  base::Duration timeout = kDefaultTimeout;
  // "45s" gives 45 seconds; "0s", "-5s" or unparsable text keeps 30 seconds.
  if (auto d = base::ParseDuration(cfg.Timeout); d && d->count() > 0) timeout = *d;

  std::vector<Group::entry> entries;
  entries.reserve(cfg.Scanners.size());
  for (const config::ScannerConfig& sc : cfg.Scanners) {
    // An empty mode means "block".
    std::string mode = sc.Mode.empty() ? "block" : sc.Mode;
    if (mode != "block" && mode != "monitor") {
      return base::Failf("scanner {}: invalid mode {} (must be {} or {})", base::Quote(sc.Name), base::Quote(mode),
                         base::Quote("block"), base::Quote("monitor"));
    }
    entries.push_back(Group::entry{
        .scanner = NewHTTPScanner(sc.Name, sc.URL, sc.HeadersExpanded()),
        .mode = std::move(mode),
        .ecosystems = std::set<std::string>(sc.Ecosystems.begin(), sc.Ecosystems.end()),
    });
  }
  return std::make_shared<Group>(std::move(entries), timeout, cfg.FailOpen, logger);
}

}  // namespace tarnwick::scanner
