#pragma once
// Numbers written as Go's formatting writes them, for texts that must match
// what Go-based registries and tools produce byte for byte.
#include <string>

namespace tarnwick::base {

// A number in the shortest form that reads back exactly, written as Go's
// %g writes it (strconv 'g' with precision -1): plain digits while the
// decimal exponent lies in [-4, 6), else d.ddde±XX, so 0.0001 and 100000 stay
// as they are, 0.00001 is "1e-05" and 123456789 is "1.23456789e+08".
std::string FormatFloatG(double v);

}  // namespace tarnwick::base
