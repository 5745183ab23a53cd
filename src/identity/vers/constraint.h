#pragma once
// One comparator constraint: an operator and a version, the unit of the
// comparator-list syntaxes ("=1.0", ">= 2.0", "!=1.5").
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "identity/vers/interval.h"

namespace tarnwick::vers {

inline const base::Error ErrEmptyConstraint = base::Error::New("empty constraint");

struct Constraint {
  std::string Operator;  // "=", "!=", "<", "<=", ">", ">="
  std::string Version;   // decoded, leading "v" removed unless the scheme keeps it
  std::string Scheme;    // the scheme it was parsed under, unchanged

  // The interval the constraint stands for, and whether it has one: "!="
  // (an exclusion, handled by the range) has none.
  std::pair<Interval, bool> ToInterval() const;
};

namespace detail {

// Parses "op version" (blanks allowed around and between). Fails with
// ErrEmptyConstraint for a blank text and "invalid constraint format: %s"
// for an operator without a version.
base::Result<Constraint> parseConstraintWithScheme(std::string_view text, std::string_view scheme);

}  // namespace detail
}  // namespace tarnwick::vers
