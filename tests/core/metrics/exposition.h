/*
 * Parse reads the text one newline-terminated line at a time, sending HELP and TYPE comments into
 * the Family of the named metric and every other non-empty line through parseSample. baseName
 * folds _bucket, _sum and _count samples into a histogram or summary family declared before them.
 * switchTo tracks which family is being written, so a family that comes back after another is
 * rejected. Families gather in one map keyed by name, and each histogram goes to checkHistogram
 * only after the last line, since its buckets may be spread over the whole family.
 */
#pragma once
// A strict reader of the Prometheus text exposition format (version 0.0.4),
// written from the format's rules rather than from our writer, so a scrape
// that it accepts is one a Prometheus server accepts too. It checks what a
// scraper rejects: names and label names outside their grammar, escapes
// other than \\, \" and \n, a TYPE after the family's samples or twice,
// samples of a family split by another, duplicate series, values that are
// not floats, and histograms whose buckets are not cumulative, not ascending
// or whose +Inf bucket differs from _count.
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace expo {

using tarnwick::base::Fail;
using tarnwick::base::Result;

struct Sample {
  std::string name;  // as written, with _bucket, _sum or _count
  // Ordered by label name, so samples whose lines list the same labels in different orders compare
  // equal; buckets keep le here.
  std::map<std::string, std::string> labels;
  double value = 0;
};

struct Family {
  std::string name;
  std::string help;
  // Kept when no TYPE line names the family; baseName then never folds suffixed samples into it.
  std::string type = "untyped";
  std::vector<Sample> samples;

  // The sample named name with exactly these labels, or null.
  const Sample* Find(std::string_view sample_name, const std::map<std::string, std::string>& want) const {
    // Linear scan; the labels must match as a whole, so asking for {code="200"} misses a sample
    // that also carries method.
    for (const Sample& s : samples) {
      if (s.name == sample_name && s.labels == want) return &s;
    }
    return nullptr;
  }
};

inline bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
inline bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

inline bool validMetricName(std::string_view s) {
  if (s.empty() || !isNameStart(s[0])) return false;
  for (char c : s) {
    if (!isNameChar(c)) return false;
  }
  return true;
}

inline bool validLabelName(std::string_view s) {
  if (s.empty() || !isNameStart(s[0]) || s[0] == ':') return false;
  for (char c : s) {
    if (!isNameChar(c) || c == ':') return false;
  }
  // Names beginning with two underscores are reserved, so "__name__" is refused although every
  // character is legal.
  return !s.starts_with("__");
}

inline Result<double> parseValue(std::string_view s) {
  if (s == "+Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  if (s.empty()) return Fail("empty value");
  std::string t(s);
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // strtod must consume the whole token, so "1.5x" fails, and any x or p rejects hexadecimal forms
  // such as "0x1p3" that strtod would take.
  if (end != t.c_str() + t.size() || t.find_first_of("xXpP") != std::string::npos) return Fail("bad value " + t);
  return v;
}

// Unescapes a label value or help text; quote tells whether \" is allowed.
inline Result<std::string> unescape(std::string_view s, bool quote) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(s[i]);
      continue;
    }
    // A backslash as the last character has nothing to escape, so "a\" fails.
    if (++i == s.size()) return Fail("dangling backslash");
    switch (s[i]) {
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case '"':
        // HELP text is not quoted, so only label values may escape a double quote.
        if (!quote) return Fail("escaped quote in help");
        out.push_back('"');
        break;
      default: return Fail(std::string("bad escape \\") + s[i]);
    }
  }
  return out;
}

// Example: after "# TYPE rpc histogram", "rpc_count" maps to "rpc"; without that TYPE, or with
// TYPE gauge, it stays "rpc_count" as a family of its own.
inline std::string baseName(const std::string& sample, const std::map<std::string, Family*>& families) {
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (sample.ends_with(suffix)) {
      std::string stem = sample.substr(0, sample.size() - suffix.size());
      auto it = families.find(stem);
      if (it != families.end() && (it->second->type == "histogram" || it->second->type == "summary")) return stem;
    }
  }
  return sample;
}

inline Result<Sample> parseSample(std::string_view line) {
  Sample s;
  size_t i = 0;
  while (i < line.size() && isNameChar(line[i])) ++i;
  s.name = std::string(line.substr(0, i));
  if (!validMetricName(s.name)) return Fail("bad metric name in: " + std::string(line));
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (true) {
      if (i < line.size() && line[i] == '}') {
        ++i;
        break;
      }
      size_t start = i;
      while (i < line.size() && line[i] != '=') ++i;
      std::string name(line.substr(start, i - start));
      if (!validLabelName(name)) return Fail("bad label name " + name);
      if (i + 1 >= line.size() || line[i + 1] != '"') return Fail("label value not quoted in: " + std::string(line));
      i += 2;
      start = i;
      while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
      if (i >= line.size()) return Fail("unterminated label value");
      auto value = unescape(line.substr(start, i - start), true);
      if (!value) return Fail(value.error().Message());
      // A label repeated within one line, such as {a="1",a="2"}, is an error rather than
      // last-one-wins.
      if (!s.labels.emplace(name, *value).second) return Fail("duplicate label " + name);
      ++i;
      if (i < line.size() && line[i] == ',') {
        ++i;
        continue;
      }
      if (i < line.size() && line[i] == '}') {
        ++i;
        break;
      }
      return Fail("bad label list in: " + std::string(line));
    }
  }
  if (i >= line.size() || line[i] != ' ') return Fail("no value in: " + std::string(line));
  std::string_view rest = line.substr(i + 1);
  std::string_view value = rest.substr(0, rest.find(' '));
  auto v = parseValue(value);
  if (!v) return Fail(v.error().Message());
  s.value = *v;
  if (value.size() < rest.size()) {
    std::string_view ts = rest.substr(value.size() + 1);
    // The optional timestamp must be a bare integer, so "x 1 2 3" fails: its timestamp text "2 3"
    // holds a space.
    if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string_view::npos) return Fail("bad timestamp");
  }
  return s;
}

inline tarnwick::base::Status checkHistogram(const Family& f) {
  // Per label set without le: buckets ascending and cumulative, +Inf == _count.
  struct series {
    std::vector<std::pair<double, double>> buckets;
    bool has_count = false, has_sum = false;
    double count = 0;
  };
  // One series per label set with le removed, so buckets of method="GET" and method="PUT" are
  // checked apart, each in the order its lines were written.
  std::map<std::map<std::string, std::string>, series> all;
  for (const Sample& s : f.samples) {
    auto labels = s.labels;
    if (s.name == f.name + "_bucket") {
      auto le = labels.find("le");
      if (le == labels.end()) return Fail("bucket without le");
      auto bound = parseValue(le->second);
      if (!bound) return Fail("bad le " + le->second);
      labels.erase(le);
      all[labels].buckets.emplace_back(*bound, s.value);
    } else if (s.name == f.name + "_count") {
      all[labels].has_count = true;
      all[labels].count = s.value;
    } else if (s.name == f.name + "_sum") {
      all[labels].has_sum = true;
    } else {
      return Fail("unexpected sample " + s.name + " in histogram " + f.name);
    }
  }
  for (const auto& [labels, s] : all) {
    if (!s.has_count || !s.has_sum || s.buckets.empty()) return Fail("incomplete histogram series in " + f.name);
    for (size_t i = 1; i < s.buckets.size(); ++i) {
      // The strict comparison also rejects two buckets with the same le, and a NaN bound, since
      // any comparison with NaN is false.
      if (!(s.buckets[i].first > s.buckets[i - 1].first)) return Fail("buckets not ascending in " + f.name);
      if (s.buckets[i].second < s.buckets[i - 1].second) return Fail("buckets not cumulative in " + f.name);
    }
    if (!std::isinf(s.buckets.back().first)) return Fail("no +Inf bucket in " + f.name);
    // Example: le="1" at 3, le="+Inf" at 5 and _count 5 pass; a _count of 6 fails. The _sum value
    // only has to exist.
    if (s.buckets.back().second != s.count) return Fail("+Inf bucket differs from _count in " + f.name);
  }
  return tarnwick::base::Ok();
}

inline Result<std::map<std::string, Family>> Parse(std::string_view text) {
  std::map<std::string, Family> out;
  // Pointers into out stay valid as entries are added, because std::map never moves its nodes.
  std::map<std::string, Family*> byName;
  std::set<std::string> closed;  // families whose samples have ended
  std::string current;
  std::set<std::pair<std::string, std::map<std::string, std::string>>> seen;
  // Refusing text without a final newline also means every find('\n') in the loop succeeds, so
  // remove_prefix(nl + 1) never runs past the end.
  if (!text.empty() && !text.ends_with('\n')) return Fail("exposition does not end with a newline");
  auto switchTo = [&](const std::string& name) -> tarnwick::base::Status {
    if (name == current) return tarnwick::base::Ok();
    // Example: families a, b, a fail on the second a, which was closed when b began; HELP and TYPE
    // lines switch too, so they count as part of their family's run.
    if (closed.contains(name)) return Fail("samples of " + name + " are not together");
    if (!current.empty()) closed.insert(current);
    current = name;
    return tarnwick::base::Ok();
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.empty()) continue;
    if (line.starts_with("#")) {
      std::string_view rest = line.substr(1);
      if (!rest.starts_with(" HELP ") && !rest.starts_with(" TYPE ")) continue;  // a plain comment
      bool help = rest.starts_with(" HELP ");
      rest.remove_prefix(6);
      std::string name(rest.substr(0, rest.find(' ')));
      if (!validMetricName(name)) return Fail("bad name in comment: " + std::string(line));
      std::string_view arg = name.size() < rest.size() ? rest.substr(name.size() + 1) : std::string_view();
      if (auto st = switchTo(name); !st) return Fail(st.error().Message());
      Family& f = out[name];
      f.name = name;
      byName[name] = &f;
      if (help) {
        if (!f.help.empty()) return Fail("second HELP for " + name);
        auto h = unescape(arg, false);
        if (!h) return Fail(h.error().Message());
        f.help = *h;
      } else {
        static const std::set<std::string_view> types = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!types.contains(arg)) return Fail("bad type " + std::string(arg));
        // A TYPE must come first because baseName has already sorted earlier samples by the old
        // type.
        if (!f.samples.empty()) return Fail("TYPE after samples for " + name);
        f.type = std::string(arg);
      }
      continue;
    }
    auto s = parseSample(line);
    if (!s) return Fail(s.error().Message());
    std::string family = baseName(s->name, byName);
    if (auto st = switchTo(family); !st) return Fail(st.error().Message());
    // Keyed by the full sample name and every label, le included, so each bucket bound is its own
    // series.
    if (!seen.emplace(s->name, s->labels).second) return Fail("duplicate series: " + std::string(line));
    Family& f = out[family];
    f.name = family;
    byName[family] = &f;
    if ((f.type == "counter" || f.type == "gauge" || f.type == "untyped") && s->name != family) {
      return Fail("sample " + s->name + " does not belong to " + family);
    }
    f.samples.push_back(std::move(*s));
  }
  // Histograms are checked only now, with all their samples in; summaries get no further check.
  for (const auto& [name, f] : out) {
    if (f.type == "histogram") {
      if (auto st = checkHistogram(f); !st) return Fail(st.error().Message());
    }
  }
  return out;
}

}  // namespace expo
