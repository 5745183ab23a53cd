#pragma once
// CVSS base scores of versions 2.0, 3.0, 3.1 and 4.0, computed as FIRST's
// published formulas and reference calculators compute them. Each function
// accepts a whole vector (temporal, threat, environmental and supplemental
// metrics allowed) and returns its base score, one decimal, 0.0 to 10.0.
#include <string_view>

#include "base/result.h"

namespace tarnwick::vulns {

inline const base::Error ErrInvalidCVSSVector = base::Error::New("invalid CVSS vector");

// "AV:N/AC:L/Au:N/C:P/I:P/A:P", metrics in any order.
base::Result<double> ScoreCVSS20(std::string_view vector);
// "CVSS:3.0/..." and "CVSS:3.1/...", metrics in any order.
base::Result<double> ScoreCVSS30(std::string_view vector);
base::Result<double> ScoreCVSS31(std::string_view vector);
// "CVSS:4.0/...", metrics in the order CVSS 4.0 fixes for vectors. Threat and
// environmental metrics take part as they do in FIRST's calculator.
base::Result<double> ScoreCVSS40(std::string_view vector);

}  // namespace tarnwick::vulns
