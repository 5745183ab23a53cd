/*
 * Computes CVSS scores from vector strings for versions 2.0, 3.0, 3.1 and 4.0. Each vector first
 * passes through parseMetrics, which checks it against that version's metric table and turns each
 * value into its position in that table, so scoring reads indexes, not strings. Versions 2.0 and
 * 3.x apply closed-form formulas to their base metrics. Version 4.0 folds environmental overrides
 * and defaults into fifteen letters and places them in a macro vector by six equivalence classes.
 * It then lowers that macro vector's table score according to how far the vector lies from the
 * class's highest-severity vectors. The 4.0 tables are built once on first use and are read-only
 * afterwards.
 */
#include "enrichment/vulns/cvss_score.h"

#include <array>
#include <cmath>
#include <limits>
#include <span>

namespace tarnwick::vulns {
namespace {

// ---- vector reading ----

constexpr int kMaxValues = 6;

// values is padded with empty views up to kMaxValues. A value's index is its position, and the
// score tables below are ordered to match.
struct metricDef {
  std::string_view name;
  std::array<std::string_view, kMaxValues> values;
  bool required;
};

template <typename... Args>
std::unexpected<base::Error> invalid(fmt::format_string<Args...> f, Args&&... args) {
  // Every parse error is wrapped in ErrInvalidCVSSVector so callers can test for it.
  return base::Fail(base::Errorf("{}: {}", ErrInvalidCVSSVector, fmt::format(f, std::forward<Args>(args)...)));
}

// parseMetrics reads "K:V/K:V/..." into value indexes (-1 for an absent
// metric). Repeats, unknown metrics and values, and missing required metrics
// are refused; with ordered, so is a metric listed before one it follows.
base::Status parseMetrics(std::string_view body, std::span<const metricDef> defs, bool ordered, std::span<int> out) {
  std::fill(out.begin(), out.end(), -1);
  // last holds the table position of the previous metric, used by the ordered check.
  int last = -1;
  while (true) {
    size_t slash = body.find('/');
    std::string_view part = body.substr(0, slash);
    size_t colon = part.find(':');
    if (colon == std::string_view::npos) return invalid("malformed metric {:?}", std::string(part));
    std::string_view name = part.substr(0, colon), value = part.substr(colon + 1);
    int d = 0;
    while (d < static_cast<int>(defs.size()) && defs[d].name != name) ++d;
    if (d == static_cast<int>(defs.size())) return invalid("unknown metric {:?}", std::string(name));
    if (out[d] >= 0) return invalid("metric {} repeated", name);
    if (ordered && d < last) return invalid("metric {} out of order", name);
    last = d;
    int v = 0;
    while (v < kMaxValues && (defs[d].values[v].empty() || defs[d].values[v] != value)) ++v;
    if (v == kMaxValues) return invalid("invalid value {:?} for metric {}", std::string(value), name);
    out[d] = v;
    // A trailing slash leaves an empty part, which fails the colon check.
    if (slash == std::string_view::npos) break;
    body.remove_prefix(slash + 1);
  }
  // Required metrics can only be checked after every part has been read.
  for (size_t d = 0; d < defs.size(); ++d) {
    if (defs[d].required && out[d] < 0) return invalid("missing base metric {}", defs[d].name);
  }
  return {};
}

// Math.round of FIRST's calculators: the nearest integer, halves upwards.
double roundHalfUp(double x) {
  // For example, 74.5 becomes 75 and 74.4 becomes 74.
  double f = std::floor(x);
  return x - f >= 0.5 ? f + 1 : f;
}

// ---- 2.0 ----

constexpr metricDef kDefs20[] = {
    {"AV", {"L", "A", "N"}, true},  {"AC", {"H", "M", "L"}, true},
    {"Au", {"M", "S", "N"}, true},  {"C", {"N", "P", "C"}, true},
    {"I", {"N", "P", "C"}, true},   {"A", {"N", "P", "C"}, true},
    {"E", {"U", "POC", "F", "H", "ND"}, false},        {"RL", {"OF", "TF", "W", "U", "ND"}, false},
    {"RC", {"UC", "UR", "C", "ND"}, false},            {"CDP", {"N", "L", "LM", "MH", "H", "ND"}, false},
    {"TD", {"N", "L", "M", "H", "ND"}, false},         {"CR", {"L", "M", "H", "ND"}, false},
    {"IR", {"L", "M", "H", "ND"}, false},              {"AR", {"L", "M", "H", "ND"}, false},
};

// ---- 3.x ----

constexpr metricDef kDefs3[] = {
    {"AV", {"N", "A", "L", "P"}, true}, {"AC", {"L", "H"}, true},       {"PR", {"N", "L", "H"}, true},
    {"UI", {"N", "R"}, true},           {"S", {"U", "C"}, true},         {"C", {"H", "L", "N"}, true},
    {"I", {"H", "L", "N"}, true},       {"A", {"H", "L", "N"}, true},
    {"E", {"X", "U", "P", "F", "H"}, false},  {"RL", {"X", "O", "T", "W", "U"}, false},
    {"RC", {"X", "U", "R", "C"}, false},      {"CR", {"X", "L", "M", "H"}, false},
    {"IR", {"X", "L", "M", "H"}, false},      {"AR", {"X", "L", "M", "H"}, false},
    {"MAV", {"X", "N", "A", "L", "P"}, false}, {"MAC", {"X", "L", "H"}, false},
    {"MPR", {"X", "N", "L", "H"}, false},     {"MUI", {"X", "N", "R"}, false},
    {"MS", {"X", "U", "C"}, false},           {"MC", {"X", "N", "L", "H"}, false},
    {"MI", {"X", "N", "L", "H"}, false},      {"MA", {"X", "N", "L", "H"}, false},
};

enum class roundup3 { V30, V31 };

// Roundup of 3.1 works on an integer of the value times 100,000 so that a
// value a hair above a tenth through floating-point error is not raised to
// the next tenth; 3.0 rounds up plainly.
double roundup(double x, roundup3 how) {
  // For example, 4.01 becomes 4.1.
  if (how == roundup3::V30) return std::ceil(x * 10) / 10;
  // For example, 4.000001 gives i = 400000, which is kept as 4.0, and 4.02 gives 402000, which
  // becomes 4.1.
  auto i = static_cast<long long>(std::llround(x * 100000));
  if (i % 10000 == 0) return static_cast<double>(i) / 100000.0;
  return static_cast<double>(i / 10000 + 1) / 10.0;
}

base::Result<double> score3(std::string_view vector, std::string_view prefix, roundup3 how) {
  if (!vector.starts_with(prefix)) return invalid("missing prefix {}", prefix);
  std::array<int, std::size(kDefs3)> m{};
  // Only base metrics, at indexes 0..7, enter the formula.
  if (auto st = parseMetrics(vector.substr(prefix.size()), kDefs3, false, m); !st) return base::Fail(st.error());
  constexpr double av[] = {0.85, 0.62, 0.55, 0.2}, ac[] = {0.77, 0.44}, ui[] = {0.85, 0.62};
  constexpr double cia[] = {0.56, 0.22, 0};
  // Index 4 is S, and its value 1 is C, the changed scope.
  bool changed = m[4] == 1;
  const double pr[] = {0.85, changed ? 0.68 : 0.62, changed ? 0.5 : 0.27};
  double iss = 1 - ((1 - cia[m[5]]) * (1 - cia[m[6]]) * (1 - cia[m[7]]));
  double impact = changed ? 7.52 * (iss - 0.029) - 3.25 * std::pow(iss - 0.02, 15) : 6.42 * iss;
  // For AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H: iss = 1 - 0.44^3 = 0.9148, impact = 5.873,
  // exploitability = 3.887, and the sum 9.760 rounds up to 9.8.
  double exploitability = 8.22 * av[m[0]] * ac[m[1]] * pr[m[2]] * ui[m[3]];
  // With no impact the base score is 0, whatever the exploitability.
  if (impact <= 0) return 0.0;
  if (changed) return roundup(std::min(1.08 * (impact + exploitability), 10.0), how);
  return roundup(std::min(impact + exploitability, 10.0), how);
}

// ---- 4.0 ----

constexpr metricDef kDefs40[] = {
    {"AV", {"N", "A", "L", "P"}, true},       {"AC", {"L", "H"}, true},
    {"AT", {"N", "P"}, true},                 {"PR", {"N", "L", "H"}, true},
    {"UI", {"N", "P", "A"}, true},            {"VC", {"H", "L", "N"}, true},
    {"VI", {"H", "L", "N"}, true},            {"VA", {"H", "L", "N"}, true},
    {"SC", {"H", "L", "N"}, true},            {"SI", {"H", "L", "N"}, true},
    {"SA", {"H", "L", "N"}, true},            {"E", {"X", "A", "P", "U"}, false},
    {"CR", {"X", "H", "M", "L"}, false},      {"IR", {"X", "H", "M", "L"}, false},
    {"AR", {"X", "H", "M", "L"}, false},      {"MAV", {"X", "N", "A", "L", "P"}, false},
    {"MAC", {"X", "L", "H"}, false},          {"MAT", {"X", "N", "P"}, false},
    {"MPR", {"X", "N", "L", "H"}, false},     {"MUI", {"X", "N", "P", "A"}, false},
    {"MVC", {"X", "H", "L", "N"}, false},     {"MVI", {"X", "H", "L", "N"}, false},
    {"MVA", {"X", "H", "L", "N"}, false},     {"MSC", {"X", "H", "L", "N"}, false},
    {"MSI", {"X", "S", "H", "L", "N"}, false}, {"MSA", {"X", "S", "H", "L", "N"}, false},
    {"S", {"X", "N", "P"}, false},            {"AU", {"X", "N", "Y"}, false},
    {"R", {"X", "A", "U", "I"}, false},       {"V", {"X", "D", "C"}, false},
    {"RE", {"X", "L", "M", "H"}, false},      {"U", {"X", "Clear", "Green", "Amber", "Red"}, false},
};

// The metrics that take part in the score, in one letter each, after the
// environmental overrides and the defaults of unset threat and requirement
// metrics (E:A, CR/IR/AR:H).
enum metric40 { AV, AC, AT, PR, UI, VC, VI, VA, SC, SI, SA, E, CR, IR, AR, kMetrics40 };
using values40 = std::array<char, kMetrics40>;

// Severity levels as FIRST's calculator holds them: tenths, so that the
// distances below are differences of these doubles.
double level(metric40 m, char v) {
  switch (m) {
    case AV: return v == 'N' ? 0.0 : v == 'A' ? 0.1 : v == 'L' ? 0.2 : 0.3;
    case PR: return v == 'N' ? 0.0 : v == 'L' ? 0.1 : 0.2;
    case UI: return v == 'N' ? 0.0 : v == 'P' ? 0.1 : 0.2;
    case AC: return v == 'L' ? 0.0 : 0.1;
    case AT: return v == 'N' ? 0.0 : 0.1;
    case VC:
    case VI:
    case VA: return v == 'H' ? 0.0 : v == 'L' ? 0.1 : 0.2;
    case SC: return v == 'H' ? 0.1 : v == 'L' ? 0.2 : 0.3;
    case SI:
    case SA: return v == 'S' ? 0.0 : v == 'H' ? 0.1 : v == 'L' ? 0.2 : 0.3;
    case CR:
    case IR:
    case AR: return v == 'H' ? 0.0 : v == 'M' ? 0.1 : 0.2;
    // The scale runs the other way: U is the least severe, at 0.2.
    case E: return v == 'U' ? 0.2 : v == 'P' ? 0.1 : 0.0;
    default: return 0;
  }
}

struct MacroVectorScore {
  // key holds six digit characters, the EQ1..EQ6 levels.
  std::string_view key;
  double score;
};
struct HighestVectors {
  // level and level6 index the tables40 arrays. Up to five vectors are listed, and empty ones are
  // ignored.
  int level, level6;
  std::array<std::string_view, 5> vectors;
};

#include "enrichment/vulns/cvss40_tables.inc"

// A highest-severity vector as the metric values it sets ('\0' elsewhere).
values40 partialVector(std::string_view text) {
  values40 v{};
  while (!text.empty()) {
    size_t slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    std::string_view name = part.substr(0, part.find(':'));
    for (int m = 0; m < kMetrics40; ++m) {
      // Only names among the first kMetrics40 entries match. The value's last character is stored.
      if (kDefs40[m].name == name) v[m] = part.back();
    }
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  }
  return v;
}

struct tables40 {
  // Scores by EQ1..EQ6 digits; NaN where no macro vector exists.
  double scores[3][2][3][3][3][2];
  std::vector<values40> eq1[3], eq2[2], eq3eq6[3][2], eq4[3];
};

const tables40& theTables() {
  static const tables40 t = [] {
    tables40 t;
    // NaN marks digit combinations with no macro vector, so lookup can report them.
    for (auto& a : t.scores)
      for (auto& b : a)
        for (auto& c : b)
          for (auto& d : c)
            for (auto& e : d)
              for (double& f : e) f = std::numeric_limits<double>::quiet_NaN();
    for (const MacroVectorScore& s : kMacroVectorScores) {
      // Key digits are characters, so '2' - '0' gives index 2.
      auto k = [&](int i) { return s.key[i] - '0'; };
      t.scores[k(0)][k(1)][k(2)][k(3)][k(4)][k(5)] = s.score;
    }
    auto fill = [](std::vector<values40>& out, const HighestVectors& h) {
      for (std::string_view v : h.vectors) {
        if (!v.empty()) out.push_back(partialVector(v));
      }
    };
    for (const auto& h : kHighestEQ1) fill(t.eq1[h.level], h);
    for (const auto& h : kHighestEQ2) fill(t.eq2[h.level], h);
    for (const auto& h : kHighestEQ4) fill(t.eq4[h.level], h);
    for (const auto& h : kHighestEQ3EQ6) fill(t.eq3eq6[h.level][h.level6], h);
    return t;
  }();
  return t;
}

double lookup(int eq1, int eq2, int eq3, int eq4, int eq5, int eq6) {
  // Stepping one level past the last level of a class reads as NaN, meaning "no lower macro
  // vector".
  if (eq1 > 2 || eq2 > 1 || eq3 > 2 || eq4 > 2 || eq5 > 2 || eq6 > 1) return std::numeric_limits<double>::quiet_NaN();
  return theTables().scores[eq1][eq2][eq3][eq4][eq5][eq6];
}

double score40(const values40& m) {
  // With no impact on any system the score is 0.
  if (m[VC] == 'N' && m[VI] == 'N' && m[VA] == 'N' && m[SC] == 'N' && m[SI] == 'N' && m[SA] == 'N') return 0.0;

  // EQ1 is 0 when AV, PR and UI are all N. It is 1 when at least one is N and AV is not P.
  // Otherwise it is 2.
  int eq1 = (m[AV] == 'N' && m[PR] == 'N' && m[UI] == 'N')                               ? 0
            : ((m[AV] == 'N' || m[PR] == 'N' || m[UI] == 'N') && m[AV] != 'P')            ? 1
                                                                                          : 2;
  int eq2 = (m[AC] == 'L' && m[AT] == 'N') ? 0 : 1;
  int eq3 = (m[VC] == 'H' && m[VI] == 'H') ? 0 : (m[VC] == 'H' || m[VI] == 'H' || m[VA] == 'H') ? 1 : 2;
  int eq4 = (m[SI] == 'S' || m[SA] == 'S') ? 0 : (m[SC] == 'H' || m[SI] == 'H' || m[SA] == 'H') ? 1 : 2;
  int eq5 = m[E] == 'A' ? 0 : m[E] == 'P' ? 1 : 2;
  int eq6 = ((m[CR] == 'H' && m[VC] == 'H') || (m[IR] == 'H' && m[VI] == 'H') || (m[AR] == 'H' && m[VA] == 'H')) ? 0 : 1;

  double value = lookup(eq1, eq2, eq3, eq4, eq5, eq6);
  // Each lower value is the score of the next less severe macro vector within one class.
  double lowerEQ1 = lookup(eq1 + 1, eq2, eq3, eq4, eq5, eq6);
  double lowerEQ2 = lookup(eq1, eq2 + 1, eq3, eq4, eq5, eq6);
  double lowerEQ4 = lookup(eq1, eq2, eq3, eq4 + 1, eq5, eq6);
  double lowerEQ5 = lookup(eq1, eq2, eq3, eq4, eq5 + 1, eq6);
  double lowerEQ3EQ6;
  // EQ3 and EQ6 step together. From (0,0) the higher of both neighbours is used, from (1,0) only
  // the EQ6 step, and from (0,1) or (1,1) only the EQ3 step. The others have no lower neighbour.
  if (eq3 == 0 && eq6 == 0) {
    double left = lookup(eq1, eq2, eq3, eq4, eq5, eq6 + 1), right = lookup(eq1, eq2, eq3 + 1, eq4, eq5, eq6);
    lowerEQ3EQ6 = left > right ? left : right;
  } else if (eq3 == 1 && eq6 == 0) {
    lowerEQ3EQ6 = lookup(eq1, eq2, eq3, eq4, eq5, eq6 + 1);
  } else if (eq6 == 1 && eq3 < 2) {
    lowerEQ3EQ6 = lookup(eq1, eq2, eq3 + 1, eq4, eq5, eq6);
  } else {
    lowerEQ3EQ6 = std::numeric_limits<double>::quiet_NaN();
  }

  // The first combination of highest-severity vectors that the vector does
  // not exceed in any metric; its distances from the vector are used.
  const tables40& t = theTables();
  double dist[kMetrics40] = {};
  for (const values40& h1 : t.eq1[eq1]) {
    for (const values40& h2 : t.eq2[eq2]) {
      for (const values40& h36 : t.eq3eq6[eq3][eq6]) {
        for (const values40& h4 : t.eq4[eq4]) {
          bool fits = true;
          for (int k = 0; k < kMetrics40; ++k) {
            if (k == E) continue;
            // Each metric takes its value from the first of the four partial vectors that sets it.
            char hv = h1[k] ? h1[k] : h2[k] ? h2[k] : h36[k] ? h36[k] : h4[k];
            // A negative distance means the vector is more severe than this combination in that
            // metric.
            dist[k] = level(metric40(k), m[k]) - level(metric40(k), hv);
            fits = fits && dist[k] >= 0;
          }
          // goto leaves all four loops at once.
          if (fits) goto found;
        }
      }
    }
  }
found:
  double distEQ1 = dist[AV] + dist[PR] + dist[UI];
  double distEQ2 = dist[AC] + dist[AT];
  double distEQ3EQ6 = dist[VC] + dist[VI] + dist[VA] + dist[CR] + dist[IR] + dist[AR];
  double distEQ4 = dist[SC] + dist[SI] + dist[SA];

  constexpr double step = 0.1;
  int existing = 0;
  double n1 = 0, n2 = 0, n36 = 0, n4 = 0, n5 = 0;
  // Each class lowers the score by a share of the gap to its lower macro vector, proportional to
  // its distance. For value 9.0, lower 8.0, distance 0.1 and depth 1: 1.0 × (0.1 / 0.2) = 0.5. A
  // class with no lower macro vector is left out of the count.
  auto part = [&](double lower, double distance, int depth, double& normalized) {
    double available = value - lower;
    if (std::isnan(available)) return;
    ++existing;
    double maxSeverity = (depth + 1) * step;
    normalized = available * (distance / maxSeverity);
  };
  part(lowerEQ1, distEQ1, kDepthEQ1[eq1], n1);
  part(lowerEQ2, distEQ2, kDepthEQ2[eq2], n2);
  part(lowerEQ3EQ6, distEQ3EQ6, kDepthEQ3EQ6[eq3][eq6], n36);
  part(lowerEQ4, distEQ4, kDepthEQ4[eq4], n4);
  if (!std::isnan(value - lowerEQ5)) {
    ++existing;  // the threat metric spans a single step: its share is always 0
    n5 = 0;
  }
  // The mean is taken only over classes that have a lower neighbour.
  double mean = existing == 0 ? 0 : (n1 + n2 + n36 + n4 + n5) / existing;
  value -= mean;
  if (value < 0) value = 0.0;
  if (value > 10) value = 10.0;
  // For example, 8.66 becomes 86.6, then 87, then 8.7.
  return roundHalfUp(value * 10) / 10;
}

}  // namespace

// A 2.0 vector carries no prefix. For AV:N/AC:L/Au:N/C:P/I:P/A:P: impact = 6.443, exploitability =
// 9.997, and (3.866 + 3.999 - 1.5) × 1.176 = 7.485, which gives 7.5.
base::Result<double> ScoreCVSS20(std::string_view vector) {
  std::array<int, std::size(kDefs20)> m{};
  if (auto st = parseMetrics(vector, kDefs20, false, m); !st) return base::Fail(st.error());
  constexpr double av[] = {0.395, 0.646, 1.0}, ac[] = {0.35, 0.61, 0.71}, au[] = {0.45, 0.56, 0.704};
  constexpr double cia[] = {0.0, 0.275, 0.660};
  double impact = 10.41 * (1 - (1 - cia[m[3]]) * (1 - cia[m[4]]) * (1 - cia[m[5]]));
  double exploitability = 20 * av[m[0]] * ac[m[1]] * au[m[2]];
  // With no impact the formula multiplies a negative sum by zero, which is
  // -0.0 and would print as "-0".
  if (impact == 0) return 0.0;
  return roundHalfUp(((0.6 * impact) + (0.4 * exploitability) - 1.5) * 1.176 * 10) / 10;
}

// 3.0 and 3.1 differ only in their prefix and their roundup rule.
base::Result<double> ScoreCVSS30(std::string_view vector) { return score3(vector, "CVSS:3.0/", roundup3::V30); }
base::Result<double> ScoreCVSS31(std::string_view vector) { return score3(vector, "CVSS:3.1/", roundup3::V31); }

base::Result<double> ScoreCVSS40(std::string_view vector) {
  constexpr std::string_view prefix = "CVSS:4.0/";
  if (!vector.starts_with(prefix)) return invalid("missing prefix {}", prefix);
  std::array<int, std::size(kDefs40)> idx{};
  // Unlike 2.0 and 3.x, a 4.0 vector must list its metrics in table order.
  if (auto st = parseMetrics(vector.substr(prefix.size()), kDefs40, true, idx); !st) return base::Fail(st.error());
  // Absent metrics read as 'X'. Only a value's first letter is kept.
  auto letter = [&](int d) { return idx[d] < 0 ? 'X' : kDefs40[d].values[idx[d]][0]; };
  values40 m{};
  // Base metrics AV..SA sit at 0..10 and their modified forms at 15..25.
  for (int k = AV; k <= SA; ++k) {
    char mod = letter(15 + k);
    m[k] = mod != 'X' ? mod : letter(k);
  }
  // An unset threat metric counts as A, the most severe. Unset requirements count as H.
  m[E] = letter(11) == 'X' ? 'A' : letter(11);
  for (int k : {CR, IR, AR}) m[k] = letter(k) == 'X' ? 'H' : letter(k);
  return score40(m);
}

}  // namespace tarnwick::vulns
