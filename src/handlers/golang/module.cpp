/*
 * Text rules of the Go module proxy protocol, shared by the handler. Escaped module paths and
 * versions are read strictly by unescapeString, on which moduleRequestFault, unescapeVersion and
 * validSumLookup build, or leniently by decodeGoModule. The validators split paths with elements
 * and read numbers with plainNumber. Version order and canonical form come from the "golang"
 * scheme of the vers library. The remaining functions parse .info documents, checksum tile paths
 * and records, and vulnerability database file names.
 */
#include "handlers/golang/module.h"

#include <array>
#include <charconv>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/crypto.h"
#include "base/json_value.h"
#include "base/text.h"
#include "base/time.h"
#include "core/requests/go_path.h"
#include "core/requests/request_paths.h"
#include "identity/vers/schemes/go.h"
#include "identity/vers/semver.h"
#include "identity/vers/version.h"

namespace tarnwick::handler::golang {
namespace {

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Splits at "/" into the elements, empty ones included.
std::vector<std::string_view> elements(std::string_view path) {
  // Always returns at least one element: "" gives [""], and "a//b/" gives "a", "", "b", "". This
  // lets callers catch stray slashes as empty elements.
  std::vector<std::string_view> out;
  for (;;) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// Names that a Windows file system reserves, whatever follows a dot.
bool windowsReserved(std::string_view elem) {
  // Only the text before the first dot counts, compared without case: "con.txt" and "Com1" are
  // reserved, but "CONSOLE" is not.
  std::string_view stem = elem.substr(0, elem.find('.'));
  static constexpr std::array<std::string_view, 22> kNames = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  for (std::string_view n : kNames) {
    if (base::EqualFoldASCII(stem, n)) return true;
  }
  return false;
}

// A module path element: ASCII letters, digits and "-._~", not empty, no
// dot first or last, no reserved name.
bool modulePathElementOK(std::string_view elem) {
  if (elem.empty() || elem.front() == '.' || elem.back() == '.') return false;
  for (char c : elem) {
    if (!(isLower(c) || isUpper(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~')) return false;
  }
  return !windowsReserved(elem);
}

// A version as a file name element: the characters a file name may hold
// on every system the go command runs on.
bool fileElementOK(std::string_view elem) {
  // Empty names, names made only of dots such as "." and "..", and names ending in a dot are
  // refused. A leading dot is allowed when other characters follow, and so is a space.
  if (elem.empty() || elem.find_first_not_of('.') == std::string_view::npos || elem.back() == '.') return false;
  static constexpr std::string_view kAllowed = "!#$%&()+,-.=@[]^_{}~ ";
  for (char c : elem) {
    if (!(isLower(c) || isUpper(c) || isDigit(c) || kAllowed.find(c) != std::string_view::npos)) return false;
  }
  return !windowsReserved(elem);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A decimal number without sign or leading zeros, within int64.
std::optional<int64_t> plainNumber(std::string_view s) {
  // "0" reads as 0, but "007" is refused. from_chars reports anything past int64, such as
  // "9223372036854775808", as out of range, so the result is nullopt rather than a wrapped value.
  if (!allDigits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The byte after "!" loses 32, which maps ASCII lower case to upper: "github.com/!azure/sdk"
// becomes "github.com/Azure/sdk". A final "!" is copied as is.
std::string decodeGoModule(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '!' && i + 1 < escaped.size()) {
      out.push_back(static_cast<char>(escaped[i + 1] - 32));
      ++i;
    } else {
      out.push_back(escaped[i]);
    }
  }
  return out;
}

// A one-flag state machine: "!foo" gives "Foo". A bare capital as in "Foo", "!!", "!1", a final
// "!" and any byte of 0x80 or above all give nullopt.
std::optional<std::string> unescapeString(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  bool bang = false;
  for (char c : escaped) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (bang) {
      bang = false;
      if (!isLower(c)) return std::nullopt;
      out.push_back(static_cast<char>(c - 'a' + 'A'));
      continue;
    }
    if (c == '!') {
      bang = true;
      continue;
    }
    if (isUpper(c)) return std::nullopt;
    out.push_back(c);
  }
  if (bang) return std::nullopt;
  return out;
}

std::optional<std::string> escapeString(std::string_view s) {
  for (char c : s) {
    if (c == '!' || static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  return goCaseEncode(s);
}

// Checks run in a fixed order and the first fault found is returned: size, then
// clientInputProblem, backslashes, elements, and last the strict escaping. A leading or trailing
// "/" fails as an empty element.
std::string moduleRequestFault(std::string_view escaped) {
  if (escaped.empty()) return "empty module path";
  if (escaped.size() > kMaxModulePath) return "module path too long";
  if (std::string_view problem = clientInputProblem(escaped); !problem.empty()) return std::string(problem);
  if (escaped.find('\\') != std::string_view::npos) return "module path has a backslash";
  for (std::string_view elem : elements(escaped)) {
    if (elem.empty()) return "module path has an empty element";
    if (elem.size() > kMaxPathElement) return "module path element too long";
  }
  if (!unescapeString(escaped)) return "module path is not escaped as the protocol writes it";
  return {};
}

// Works on the unescaped path. The first element must hold a dot, so "example.com/x" passes while
// "localhost/x" and "Example.com/x" fail.
bool validModulePath(std::string_view path) {
  if (path.empty() || path.size() > kMaxModulePath) return false;
  std::vector<std::string_view> elems = elements(path);
  for (std::string_view e : elems) {
    if (!modulePathElementOK(e)) return false;
  }
  std::string_view first = elems.front();
  if (first.find('.') == std::string_view::npos || first.front() == '-') return false;
  for (char c : first) {
    if (!(isLower(c) || isDigit(c) || c == '-' || c == '.')) return false;
  }
  // A final "/vN" names major version N, which must be 2 or more.
  std::string_view last = elems.back();
  // Only a path of two or more elements can carry a major suffix. "/v1" fails, and so does "/v01"
  // because plainNumber refuses the leading zero; "/v2" passes, and "/vx" is just an ordinary
  // element.
  if (elems.size() > 1 && last.size() >= 2 && last.front() == 'v' && allDigits(last.substr(1))) {
    auto n = plainNumber(last.substr(1));
    if (!n || *n < 2) return false;
  }
  return true;
}

std::optional<std::string> unescapeVersion(std::string_view escaped) {
  auto v = unescapeString(escaped);
  if (!v || !fileElementOK(*v)) return std::nullopt;
  return v;
}

std::optional<std::string> escapeVersion(std::string_view version) {
  if (!fileElementOK(version)) return std::nullopt;
  return escapeString(version);
}

bool validSemver(std::string_view v) { return vers::detail::parseGoVersion(v).has_value(); }

// Build metadata other than "incompatible" is dropped, so "v1.2.3+meta" becomes "v1.2.3" while
// "v2.0.0+incompatible" keeps its suffix.
std::string canonicalSemver(std::string_view v) {
  auto p = vers::detail::parseGoVersion(v);
  if (!p) return {};
  std::string out = "v";
  out.append(p->major).append(".").append(p->minor).append(".").append(p->patch);
  if (!p->prerelease.empty()) out.append("-").append(p->prerelease);
  if (vers::detail::semverBuild(v) == "incompatible") out.append("+incompatible");
  return out;
}

int compareSemver(std::string_view a, std::string_view b) {
  const bool va = validSemver(a), vb = validSemver(b);
  if (!va || !vb) return va == vb ? 0 : (va ? 1 : -1);
  return vers::CompareWithScheme(a, b, "golang");
}

bool isPrerelease(std::string_view v) {
  auto p = vers::detail::parseGoVersion(v);
  return p && !p->prerelease.empty();
}

bool goVersionImmutable(std::string_view escapedVersion) {
  auto v = unescapeVersion(escapedVersion);
  // "v1.2.3" is immutable. "v1.2" and "v1.2.3+meta" are not, because their canonical forms differ
  // from the text itself.
  return v && !v->empty() && canonicalSemver(*v) == *v;
}

std::string newestGoVersion(const std::vector<std::string>& versions) {
  const std::string* best = nullptr;
  bool bestRelease = false;
  for (const std::string& v : versions) {
    if (!validSemver(v)) continue;
    const bool release = !isPrerelease(v);
    // A release always displaces a pre-release; within the same kind only a strictly greater
    // version wins, so the first of equal versions stays. ["v1.0.0", "v2.0.0-rc.1", "v1.1.0"]
    // gives "v1.1.0".
    if (best == nullptr || (release && !bestRelease) ||
        (release == bestRelease && compareSemver(v, *best) > 0)) {
      best = &v;
      bestRelease = release;
    }
  }
  return best ? *best : std::string();
}

std::string goZipFilename(std::string_view module, std::string_view version) {
  size_t slash = module.rfind('/');
  std::string name(slash == std::string_view::npos ? module : module.substr(slash + 1));
  name.append("@").append(version);
  if (module != base::ToLowerASCII(module)) name.append("~").append(base::SHA256Hex(module).substr(0, 16));
  return name + ".zip";
}

base::Result<goInfo> parseGoInfo(std::string_view body) {
  auto v = base::json::DecodeValue(body);
  if (!v) return base::Fail(v.error(), "decoding version information");
  const boost::json::object* o = v->if_object();
  if (o == nullptr) return base::Fail("version information is not a JSON object");
  goInfo info;
  // A missing key and a JSON null are treated alike, leaving an empty Version or a zero Time.
  // Other keys are ignored.
  if (const boost::json::value* ver = o->if_contains("Version"); ver != nullptr && !ver->is_null()) {
    if (!ver->is_string()) return base::Fail("version information has a Version that is not text");
    info.Version = std::string(ver->get_string());
  }
  if (const boost::json::value* t = o->if_contains("Time"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return base::Fail("version information has a Time that is not text");
    auto parsed = base::ParseRFC3339(std::string_view(t->get_string()));
    if (!parsed) return base::Fail(parsed.error(), "version information Time");
    info.Time = *parsed;
  }
  return info;
}

std::optional<sumTile> parseSumTilePath(std::string_view path) {
  std::vector<std::string_view> f = elements(path);
  if (f.size() < 4 || f.size() > 12 || f[0] != "tile") return std::nullopt;
  sumTile t;
  auto h = plainNumber(f[1]);
  if (!h || *h < 1 || *h > 30) return std::nullopt;
  t.height = static_cast<int>(*h);
  if (f[2] == "data") {
    t.level = -1;
  } else {
    auto l = plainNumber(f[2]);
    if (!l || *l > 63) return std::nullopt;
    t.level = static_cast<int>(*l);
  }
  // Width starts as a full tile, 2^H. A ".p/W" partial tile needs 0 < W < 2^H, so at H=8 widths 1
  // to 255 pass and 256 does not.
  t.width = int64_t{1} << t.height;
  if (f[f.size() - 2].ends_with(".p")) {
    auto w = plainNumber(f.back());
    if (!w || *w <= 0 || *w >= t.width) return std::nullopt;
    t.width = *w;
    f[f.size() - 2].remove_suffix(2);
    f.pop_back();
  }
  // The index in groups of three digits, each but the last after an "x";
  // the spelling must be the one the index is written in.
  const size_t groups = f.size() - 3;
  if (groups > 6) return std::nullopt;
  for (size_t i = 3; i < f.size(); ++i) {
    std::string_view g = f[i];
    const bool last = i + 1 == f.size();
    if (!last) {
      if (!g.starts_with('x')) return std::nullopt;
      g.remove_prefix(1);
    }
    if (g.size() != 3 || !allDigits(g)) return std::nullopt;
    // The first group may be "000" only when it is the only group, so each index has just one
    // spelling. "tile/8/0/x001/234" gives index 1*1000+234 = 1234, while "x000/234" is refused. At
    // most six groups keep the index below 10^18, within int64.
    if (i == 3 && !last && g == "000") return std::nullopt;
    t.index = t.index * 1000 + (g[0] - '0') * 100 + (g[1] - '0') * 10 + (g[2] - '0');
  }
  return t;
}

bool validSumLookup(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  auto module = unescapeString(text.substr(0, at));
  if (!module || !validModulePath(*module)) return false;
  auto version = unescapeVersion(text.substr(at + 1));
  return version && validSemver(*version);
}

// The first line must be a plain number, and the record ends at the first blank line. Control
// bytes other than newline, and DEL, anywhere in the record make it malformed. The result is a
// view into body: "42\nline\n\nTREE" gives "TREE".
base::Result<std::string_view> sumRecordRest(std::string_view body) {
  static const base::Error kMalformed = base::Error::New("malformed checksum database record");
  size_t nl = body.find('\n');
  if (nl == std::string_view::npos || !plainNumber(body.substr(0, nl))) return base::Fail(kMalformed);
  std::string_view rest = body.substr(nl + 1);
  size_t end = rest.find("\n\n");
  if (end == std::string_view::npos) return base::Fail(kMalformed);
  for (char c : rest.substr(0, end + 1)) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n') || u == 0x7f) return base::Fail(kMalformed);
  }
  return rest.substr(end + 2);
}

bool validGoVulnDBPath(std::string_view path) {
  // ".json.gz" is tested before ".json", so a gzip file loses both suffixes. "index/db.json.gz"
  // and "ID/ABC-1.json" both pass.
  if (path.ends_with(".json.gz")) {
    path.remove_suffix(8);
  } else if (path.ends_with(".json")) {
    path.remove_suffix(5);
  } else {
    return false;
  }
  if (path == "index/db" || path == "index/modules" || path == "index/vulns") return true;
  if (!path.starts_with("ID/")) return false;
  std::string_view id = path.substr(3);
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!(isLower(c) || isUpper(c) || isDigit(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

}  // namespace tarnwick::handler::golang
