#pragma once
// What the module's files know of each algorithm beyond its name and size.
#include <optional>
#include <string_view>

#include "base/crypto.h"
#include "base/result.h"
#include "core/integrity/algorithm.h"

namespace tarnwick::integrity::detail {

struct algorithmInfo {
  std::string_view name;
  size_t size;
  bool sri;      // has a Subresource Integrity form
  int strength;  // md5 1 … sha512 5
  base::HashAlgorithm hash;
};

// Null for a code outside the table.
const algorithmInfo* lookup(Algorithm a);
// A name as written in a checksum or SRI entry, either case.
base::Result<Algorithm> parseAlgorithm(std::string_view name);
// The "unsupported algorithm %q" error for a code outside the table.
base::Error unsupported(Algorithm a);

}  // namespace tarnwick::integrity::detail
