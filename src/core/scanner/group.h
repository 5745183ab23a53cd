#pragma once
// The configured scanners, asked together about one artifact. Every
// applicable scanner is asked in parallel under one shared deadline; the
// first blocking verdict wins and cancels the calls still running. A scan
// never fails: a scanner that cannot answer blocks (block mode) or is
// passed over with a warning (monitor mode, or when the operator chose to
// fail open).
//
// Built once at start from the configuration and read-only afterwards, so
// any number of requests may scan at once. The Proxy holds none when
// scanning is not configured; callers test for that before asking.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "config/sections.h"
#include "core/scanner/scanner.h"

namespace tarnwick::scanner {

class Group {
 public:
  struct entry {
    std::shared_ptr<Scanner> scanner;
    std::string mode;                  // "block" or "monitor"
    std::set<std::string> ecosystems;  // empty: every ecosystem
  };

  Group(std::vector<entry> entries, base::Duration timeout, bool failOpen, base::Logger logger);

  // At least one scanner is configured.
  bool Enabled() const { return !entries_.empty(); }
  // Some scanner judges this ecosystem's artifacts.
  bool Covers(std::string_view ecosystem) const;
  // Some scanner that judges this ecosystem can refuse an artifact, so its
  // bytes must not reach a client before the scan ends.
  bool Blocks(std::string_view ecosystem) const;
  // The deadline of one artifact's whole scan.
  base::Duration Timeout() const { return timeout_; }

  scanner::Result Scan(const base::Context& ctx, const Request& req) const;

 private:
  struct outcome;
  std::vector<const entry*> applicable(std::string_view ecosystem) const;
  void evaluate(const base::Context& ctx, const entry& e, const Request& req, outcome& out) const;

  std::vector<entry> entries_;
  base::Duration timeout_;
  bool failOpen_;
  base::Logger logger_;
};

// The group the scanning settings describe: no entries when scanning is
// off. Fails when scanning is on without a signing key, or a scanner's mode
// is neither "block" nor "monitor".
base::Result<std::shared_ptr<Group>> NewGroup(const config::ScanningConfig& cfg, base::Logger logger = {});

}  // namespace tarnwick::scanner
