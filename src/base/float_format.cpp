/*
 * Builds Go's %g text for a double. std::to_chars gives the shortest round-trip scientific form,
 * from which the mantissa digits, without the point, and the decimal exponent are taken. The
 * digits are then written in exponent form, or as plain digits with a point or padding zeros.
 */
#include "base/float_format.h"

#include <charconv>
#include <cmath>

namespace tarnwick::base {

std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest round-trip digits and their exponent, from the scientific form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  const bool neg = sci.starts_with('-');
  if (neg) sci.remove_prefix(1);
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // from_chars does not accept a leading '+', so it is skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (digits == "0") exp = 0;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    // The exponent always gets at least two digits, as Go writes it.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  // Example: 12.5 arrives as "1.25e+01", giving digits "125" and exp 1, and splits after exp + 1 =
  // 2 digits into "12.5". 100000 gives digits "1" and exp 5 and is padded to six digits.
  if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
    return out;
  }
  out.append(digits, 0, static_cast<size_t>(exp) + 1);
  out += '.';
  out.append(digits, static_cast<size_t>(exp) + 1);
  return out;
}

}  // namespace tarnwick::base
