#pragma once
// What a security scanner is asked and what it answers. A scan judges one
// artifact that is already in blob storage but not yet recorded: the
// scanner reads the bytes back through a signed, short-lived URL and says
// whether the artifact may enter the cache.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace tarnwick::scanner {

struct Finding {
  std::string Severity;
  std::string Title;
  std::string Description;
};

// The scan request; it is also the JSON body posted to HTTP scanners.
struct Request {
  std::string Ecosystem;
  std::string Name;
  std::string Version;
  std::string Filename;
  std::string PURL;         // package URL of the version
  std::string ContentType;  // may be empty
  int64_t Size = 0;         // bytes of the stored blob
  std::string FetchURL;     // where the scanner reads the bytes
};

// A verdict. From the group, ScannerName names the scanner that blocked and
// InfraError says the block comes from a scanner that could not answer
// properly rather than from its judgement.
struct Result {
  bool Allowed = false;
  std::string Reason;
  std::vector<Finding> Findings;
  std::string ScannerName;
  bool InfraError = false;
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual std::string_view Name() const = 0;
  // Fails when the scanner could not be asked or answered badly; a refusal
  // is a verdict, not a failure.
  virtual base::Result<scanner::Result> Scan(const base::Context& ctx, const Request& req) = 0;
};

}  // namespace tarnwick::scanner
