/*
 * Walks go.mod text one line at a time, tracking whether it is inside a "require (" block, and
 * turns each requirement line into a dependency. Other directives are ignored.
 */
#include "registries/golang/modfile.h"

#include "base/text.h"

namespace tarnwick::golang {

std::vector<core::Dependency> parseModFile(std::string_view mod) {
  std::vector<core::Dependency> out;
  // "golang.org/x/text v0.3.0 // indirect" gives that path and version with optional scope. A line
  // with fewer than two fields before any comment is dropped.
  auto requirement = [&](std::string_view line) {
    base::CutPrefix(line, "require ");
    line = base::TrimSpace(line);
    if (line.empty() || line == "(" || line == ")") return;
    const bool indirect = line.find("// indirect") != std::string_view::npos;
    line = base::TrimSpace(line.substr(0, line.find("//")));
    std::vector<std::string_view> fields = base::Fields(line);
    if (fields.size() < 2) return;
    out.push_back({std::string(fields[0]), std::string(fields[1]),
                   std::string(indirect ? core::Scope::Optional : core::Scope::Runtime), indirect});
  };
  // Only a line that is exactly ")" after trimming closes a block.
  bool block = false;
  for (std::string_view rest = mod;;) {
    size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (block) {
      if (line == ")") {
        block = false;
      } else {
        requirement(line);
      }
    } else if (line.starts_with("require (")) {
      block = true;
    } else if (line.starts_with("require ")) {
      requirement(line);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace tarnwick::golang
