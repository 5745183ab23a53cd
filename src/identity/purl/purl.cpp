/*
 * Reads package-URL text into a PURL record and writes records back as canonical text. Parse cuts
 * the text into subpath, qualifiers, scheme, type, version, name and namespace, and decodes each
 * piece. It then runs normalizeRecord (qualifier normalisation, per-type folding, then the type
 * checks), restores the case of Go module paths, splits git host from repository path, and folds
 * bsd and vscode-extension. New runs the same steps but ignores normalisation errors.
 * ComparisonForm and FullName derive further forms from a finished record.
 */
#include "identity/purl/purl.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"
#include "identity/purl/escape.h"
#include "identity/purl/normalize.h"
#include "identity/purl/textutil.h"

namespace tarnwick::purl {

namespace {

using base::Quote;

// Errors of the type-specific checks; the normalised components are kept
// even when one of them fails.
const base::Error ErrNamespaceRequired = base::Error::New("namespace is required");
const base::Error ErrNamespaceProhibited = base::Error::New("namespace is prohibited");
const base::Error ErrJuliaUUID = base::Error::New("a julia purl must have a uuid qualifier");
const base::Error ErrMissingName = base::Error::New("purl is missing name");
const base::Error ErrMissingTypeOrName = base::Error::New("purl is missing type or name");
const base::Error ErrGitHostPath = base::Error::New("git purl requires a host and repository path");
const base::Error ErrGolangPath = base::Error::New("could not recover golang PURL path");
const base::Error ErrGolangName = base::Error::New("golang PURL is missing a name");

// An empty part returns false, so a chrome-extension version such as "1..2" or "1." fails.
bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Called after the key has been lower-cased. The first byte must not be a digit, and the key may
// hold only ASCII letters, digits, ".", "-" and "_".
bool validQualifierKey(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Lower-cases keys, checks them, drops empty values, sorts by key and rejects
// a repeated key.
base::Result<std::vector<Qualifier>> normalizeQualifiers(const std::vector<Qualifier>& in) {
  std::vector<Qualifier> out;
  out.reserve(in.size());
  for (const Qualifier& q : in) {
    if (q.Key.empty()) return base::Fail("key is missing from qualifier");
    std::string key = base::ToLower(q.Key);
    if (!validQualifierKey(key)) return base::Failf("invalid qualifier key: {}", Quote(key));
    // The key is checked before the empty value is dropped, so a bad key fails even when its value
    // is empty.
    if (q.Value.empty()) continue;
    out.push_back(Qualifier{std::move(key), q.Value});
  }
  // Duplicates end up adjacent after sorting, so one pass over neighbours finds them. Because keys
  // are lower-cased first, "Type" and "type" collide.
  std::stable_sort(out.begin(), out.end(), [](const Qualifier& a, const Qualifier& b) { return a.Key < b.Key; });
  for (size_t i = 1; i < out.size(); ++i) {
    if (out[i - 1].Key == out[i].Key) return base::Failf("duplicate qualifier key: {}", Quote(out[i].Key));
  }
  return out;
}

// A qualifier with an empty value counts as absent.
bool hasQualifier(const PURL& p, std::string_view key) {
  return std::any_of(p.Qualifiers.begin(), p.Qualifiers.end(),
                     [&](const Qualifier& q) { return q.Key == key && !q.Value.empty(); });
}

// The checks a few types add to the general grammar.
base::Status checkType(const PURL& p) {
  const std::string& t = p.Type;
  if (t == "chrome-extension") {
    if (!p.Namespace.empty()) return base::Fail(ErrNamespaceProhibited);
    // The name must be exactly 32 bytes, each a lower-case ASCII letter.
    bool nameOK = p.Name.size() == 32 &&
                  std::all_of(p.Name.begin(), p.Name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (!nameOK) return base::Failf("invalid chrome-extension name {}", Quote(p.Name));
    if (!p.Version.empty()) {
      std::string_view v = p.Version;
      size_t parts = 0;
      bool ok = true;
      while (ok) {
        size_t dot = v.find('.');
        ok = isDigits(v.substr(0, dot)) && ++parts <= 4;
        if (dot == std::string_view::npos) break;
        v.remove_prefix(dot + 1);
      }
      if (!ok) return base::Failf("invalid chrome-extension version {}", Quote(p.Version));
    }
  } else if (t == "cpan") {
    // Any lower-case ASCII letter anywhere in the namespace rejects it.
    if (std::any_of(p.Namespace.begin(), p.Namespace.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
      return base::Failf("cpan namespace must be upper-case: {}", Quote(p.Namespace));
    if (p.Name.find("::") != std::string::npos) return base::Failf("cpan name must not contain \"::\": {}", Quote(p.Name));
  } else if (t == "julia") {
    if (!p.Namespace.empty()) return base::Fail(ErrNamespaceProhibited);
    if (!hasQualifier(p, "uuid")) return base::Fail(ErrJuliaUUID);
  } else if (t == "otp" || t == "vcpkg") {
    if (!p.Namespace.empty()) return base::Fail(ErrNamespaceProhibited);
  } else if (t == "swift" || t == "vscode-extension") {
    // Both types need a namespace; the emptiness test runs on the already trimmed namespace.
    if (p.Namespace.empty()) return base::Fail(ErrNamespaceRequired);
  }
  return base::Ok();
}

// The record normalisation. An invalid type, a qualifier error, an empty name
// or a dot segment in the subpath leave every component as it was; the type
// checks run last and keep the normalised components.
base::Status normalizeRecord(PURL& p) {
  // The raw type is checked before lower-casing; validType accepts upper-case letters, so "NPM"
  // passes and is folded on the next line.
  if (!detail::validType(p.Type)) return base::Failf("invalid type {}", Quote(base::ToLowerASCII(p.Type)));
  std::string type = base::ToLowerASCII(p.Type);
  auto quals = normalizeQualifiers(p.Qualifiers);
  if (!quals) return base::Fail(quals.error(), "invalid qualifiers");
  // The order of checks decides which error is reported: a bad type wins over bad qualifiers, and
  // bad qualifiers win over a missing name.
  if (p.Name.empty()) return base::Fail(ErrMissingName);
  std::string_view ns = detail::trimSlashes(p.Namespace);
  std::string_view subpath = detail::trimSlashes(p.Subpath);
  // forEachSegment stops and returns false as soon as the callback refuses a segment, so a "." or
  // ".." anywhere in the subpath rejects the whole value.
  bool dotFree = detail::forEachSegment(subpath, [](std::string_view seg) { return seg != "." && seg != ".."; });
  if (!dotFree) return base::Failf("invalid Package URL subpath: {}", Quote(p.Subpath));

  std::string repo;
  // Duplicate keys have already been rejected, so at most one repository_url is found. Its value
  // only matters for the mlflow name rule.
  for (const Qualifier& q : *quals) {
    if (q.Key == "repository_url") repo = q.Value;
  }
  const unsigned rules = detail::typeRules(type);
  // The result is built in a fresh record and moved into p at the end, so every early return above
  // leaves p untouched. checkType then runs on the normalised value, which p keeps even when that
  // check fails.
  PURL out;
  out.Namespace = rules & detail::kLowerNamespace ? base::ToLower(ns) : std::string(ns);
  out.Name = detail::applyNameRule(detail::nameRule(rules, repo), p.Name);
  // Moving out of p is harmless, because p is overwritten a few lines later.
  out.Version = rules & detail::kLowerVersion ? base::ToLower(p.Version) : std::move(p.Version);
  out.Subpath = std::string(subpath);
  out.Qualifiers = std::move(*quals);
  out.Type = std::move(type);
  p = std::move(out);
  return checkType(p);
}

// bsd folds only its namespace (the FreeBSD package name keeps its case);
// vscode-extension folds publisher and extension name.
void lowercaseCaseInsensitive(PURL& p) {
  if (p.Type == "bsd") {
    detail::lowerInPlace(p.Namespace);
  } else if (p.Type == "vscode-extension") {
    detail::lowerInPlace(p.Namespace);
    detail::lowerInPlace(p.Name);
  }
}

// The first byte must be an ASCII letter; later bytes may also be digits, "+", "-" or ".".
bool validSchemeText(std::string_view s) {
  if (s.empty()) return false;
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Decodes each "/"-separated segment, drops empty ones and joins the rest.
base::Result<std::string> decodeSegments(std::string_view s) {
  std::string out;
  base::Error err;
  detail::forEachSegment(s, [&](std::string_view seg) {
    auto dec = base::PathUnescape(seg);
    if (!dec) {
      err = dec.error();
      return false;
    }
    if (!dec->empty()) {
      if (!out.empty()) out += '/';
      out += *dec;
    }
    return true;
  });
  if (err) return base::Fail(err);
  return out;
}

// Pairs are split on "&". A ";" inside a pair is an error, and an empty pair is skipped. A pair
// without "=" gets an empty value, which normalizeQualifiers later drops.
base::Result<std::vector<Qualifier>> parseQualifiers(std::string_view query) {
  std::vector<Qualifier> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return base::Fail("invalid semicolon separator in query");
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = base::PathUnescape(pair.substr(0, eq));
    if (!key) return base::Fail(key.error(), "error unescaping qualifier key");
    auto value = base::PathUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) return base::Fail(value.error(), "error unescaping qualifier value");
    out.push_back(Qualifier{base::ToLower(*key), std::move(*value)});
  }
  return out;
}

// Go module paths are case-sensitive, so the namespace and name come again
// from the input text rather than from the folded record.
base::Status recoverGolangPath(std::string_view text, PURL& p) {
  // Parse has checked that the text before the first colon lowers to "pkg", so the first four
  // bytes are "pkg:".
  std::string_view s = text.substr(4);  // "pkg:" in any case, checked by the caller
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  size_t slash = s.find('/');
  if (slash == std::string_view::npos || base::ToLowerASCII(s.substr(0, slash)) != "golang") return base::Fail(ErrGolangPath);
  s.remove_prefix(slash + 1);
  s = s.substr(0, s.find_first_of("?#"));
  size_t at = s.rfind('@');
  // An "@" at position 0 is not taken as the start of a version.
  if (at != std::string_view::npos && at != 0) s = s.substr(0, at);
  size_t last = s.rfind('/');
  std::string_view rawName = last == std::string_view::npos ? s : s.substr(last + 1);
  auto name = base::PathUnescape(rawName);
  if (!name) return base::Fail(name.error());
  if (name->empty()) return base::Fail(ErrGolangName);
  std::string ns;
  if (last != std::string_view::npos) {
    auto dec = decodeSegments(s.substr(0, last));
    if (!dec) return base::Fail(dec.error());
    // A decoded segment can begin or end with "/", so the joined namespace is trimmed once more.
    ns = std::string(detail::trimSlashes(*dec));
  }
  p.Namespace = std::move(ns);
  p.Name = std::move(*name);
  return base::Ok();
}

}  // namespace

base::Result<PURL> Parse(std::string_view text) {
  std::string_view rest = text;
  std::string_view rawSubpath, rawQuery;
  // "#" is cut before "?", so a "?" after the "#" stays in the subpath.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rawSubpath = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string scheme;
  // A colon counts only when the text before it is valid scheme text. Otherwise the scheme stays
  // empty and the check below fails.
  if (size_t colon = rest.find(':'); colon != std::string_view::npos && validSchemeText(rest.substr(0, colon))) {
    scheme = base::ToLowerASCII(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (scheme != "pkg") return base::Failf("purl scheme is not \"pkg\": {}", Quote(scheme));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);

  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return base::Fail(ErrMissingTypeOrName);
  PURL p;
  p.Type = base::ToLower(rest.substr(0, slash));
  std::string_view remainder = rest.substr(slash + 1);

  auto quals = parseQualifiers(rawQuery);
  if (!quals) return base::Fail(quals.error(), "invalid qualifiers");
  p.Qualifiers = std::move(*quals);

  size_t at = remainder.rfind('@');
  if (at != std::string_view::npos && at != 0) {
    auto version = base::PathUnescape(remainder.substr(at + 1));
    if (!version) return base::Fail(version.error(), "error unescaping version");
    p.Version = std::move(*version);
    remainder = remainder.substr(0, at);
  }
  size_t last = remainder.rfind('/');
  // Only npm has names that begin with "@" (a scope and a package name).
  if (!remainder.empty() && remainder.front() == '@' && (p.Type != "npm" || last == std::string_view::npos)) {
    return base::Fail(ErrMissingName);
  }
  // The name is the last "/"-separated piece; everything before it becomes the namespace.
  auto name = base::PathUnescape(last == std::string_view::npos ? remainder : remainder.substr(last + 1));
  if (!name) return base::Fail(name.error(), "error unescaping name");
  p.Name = std::move(*name);
  if (last != std::string_view::npos) {
    auto ns = decodeSegments(remainder.substr(0, last));
    if (!ns) return base::Fail(ns.error(), "error unescaping namespace");
    p.Namespace = std::move(*ns);
  }
  if (!rawSubpath.empty()) {
    auto sub = decodeSegments(rawSubpath);
    if (!sub) return base::Fail(sub.error(), "error unescaping subpath");
    p.Subpath = std::move(*sub);
  }
  // Catches a trailing "/", as in "pkg:npm/foo/", which leaves an empty name.
  if (p.Name.empty()) return base::Fail(ErrMissingName);

  if (auto st = normalizeRecord(p); !st) return base::Fail(st.error());

  // normalizeRecord folded the golang namespace and name, so both are read again from the input.
  // "pkg:golang/example.com/Foo/Bar@v1" ends with namespace "example.com/Foo" and name "Bar".
  if (p.Type == "golang") {
    if (auto st = recoverGolangPath(text, p); !st) return base::Fail(st.error());
  }
  // The git namespace "github.com/org" with name "repo" becomes namespace "github.com" and name
  // "org/repo". ToString undoes this split.
  if (p.Type == "git") {
    if (p.Namespace.empty()) return base::Fail(ErrGitHostPath);
    if (size_t cut = p.Namespace.find('/'); cut != std::string::npos) {
      p.Name = p.Namespace.substr(cut + 1) + "/" + p.Name;
      p.Namespace.resize(cut);
    }
  }
  // This folding runs last, after the golang and git rewrites.
  lowercaseCaseInsensitive(p);
  return p;
}

PURL New(std::string_view type, std::string_view ns, std::string_view name, std::string_view version,
         const std::map<std::string, std::string, std::less<>>& qualifiers) {
  PURL p{.Type = std::string(type), .Namespace = std::string(ns), .Name = std::string(name),
         .Version = std::string(version)};
  p.Qualifiers.reserve(qualifiers.size());
  // The map is already ordered by key, so the qualifiers arrive sorted.
  for (const auto& [k, v] : qualifiers) p.Qualifiers.push_back(Qualifier{k, v});
  (void)normalizeRecord(p);
  // Restores the caller's case for the module path, trimming only the namespace.
  if (p.Type == "golang") {
    p.Namespace = std::string(detail::trimSlashes(ns));
    p.Name = std::string(name);
  }
  lowercaseCaseInsensitive(p);
  return p;
}

// Unlike Parse and New, this skips the golang restore, the git split and the bsd/vscode-extension
// folding.
base::Status PURL::Normalize() { return normalizeRecord(*this); }

std::string PURL::ToString() const {
  std::string_view ns = Namespace, name = Name;
  std::string gitNamespace;
  // A git value keeps the host alone in its namespace; the text spells the
  // whole repository path as namespace segments.
  if (Type == "git") {
    // The part of the name before its last "/" moves back into the namespace: host "github.com"
    // and name "org/repo" are written as ".../github.com/org/repo".
    if (size_t cut = name.rfind('/'); cut != std::string_view::npos) {
      gitNamespace = ns.empty() ? std::string(name.substr(0, cut)) : fmt::format("{}/{}", ns, name.substr(0, cut));
      ns = gitNamespace;
      name = name.substr(cut + 1);
    }
  }
  using detail::appendEscaped;
  using detail::kQualifierSet;
  std::string out;
  // Only an estimate: each escaped byte adds two more bytes, and the appends grow the string
  // beyond it.
  out.reserve(16 + Type.size() + ns.size() + name.size() + Version.size() + Subpath.size());
  out += "pkg:";
  out += Type;
  size_t at = out.size();
  // Sized exactly first, then written in place. An empty namespace writes nothing, giving
  // "pkg:npm/x".
  out.resize(at + detail::namespaceEscapedLength(ns, kQualifierSet));
  detail::writeNamespace(out.data() + at, ns, kQualifierSet);
  out += '/';
  appendEscaped(out, name, kQualifierSet);
  if (!Version.empty()) {
    out += '@';
    appendEscaped(out, Version, kQualifierSet);
  }
  if (!Qualifiers.empty()) {
    // Pointers are sorted so that this const method never reorders the record. Pairs appended by
    // WithQualifier out of order still come out sorted, and equal keys keep their insertion order.
    std::vector<const purl::Qualifier*> sorted;
    sorted.reserve(Qualifiers.size());
    for (const auto& q : Qualifiers) sorted.push_back(&q);
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->Key < b->Key; });
    char sep = '?';
    for (const auto* q : sorted) {
      out += sep;
      sep = '&';
      appendEscaped(out, q->Key, kQualifierSet);
      out += '=';
      appendEscaped(out, q->Value, kQualifierSet);
    }
  }
  if (!Subpath.empty()) {
    out += '#';
    appendEscaped(out, Subpath, detail::kSubpathSet);
  }
  return out;
}

PURL PURL::WithVersion(std::string_view version) const {
  PURL c = *this;
  // The version is stored as given, without the per-type folding of normalisation.
  c.Version = std::string(version);
  return c;
}

PURL PURL::WithoutVersion() const { return WithVersion(""); }

PURL PURL::WithQualifier(std::string_view key, std::string_view value) const {
  PURL c = *this;
  bool found = false;
  for (auto& q : c.Qualifiers) {
    // The key is compared exactly and is not lower-cased.
    if (q.Key == key) {
      q.Value = std::string(value);
      found = true;
    }
  }
  if (!found) c.Qualifiers.push_back(purl::Qualifier{std::string(key), std::string(value)});
  return c;
}

std::string PURL::Qualifier(std::string_view key) const {
  // The search runs from the back, so the last matching qualifier wins.
  for (auto it = Qualifiers.rbegin(); it != Qualifiers.rend(); ++it) {
    if (it->Key == key) return it->Value;
  }
  return "";
}

namespace {

// A swift namespace without "." or "/" is a registry scope rather than a
// source-repository location.
bool isSwiftScope(std::string_view ns) {
  return !ns.empty() && ns.find_first_of("./") == std::string_view::npos;
}

}  // namespace

PURL PURL::ComparisonForm() const {
  PURL c = *this;
  if (c.Type == "oci") {
    if (!c.Namespace.empty()) {
      // An oci namespace is folded into the name as "ns/name".
      c.Name = c.Namespace + "/" + c.Name;
      c.Namespace.clear();
    }
  } else if (c.Type == "pypi") {
    std::string lowered = base::ToLower(c.Name);
    std::string name;
    name.reserve(lowered.size());
    bool inRun = false;
    // Every run of "-", "_" and "." collapses into a single "-": "Foo__Bar.baz" becomes
    // "foo-bar-baz", and "a-_-b" becomes "a-b".
    for (char ch : lowered) {
      if (ch == '-' || ch == '_' || ch == '.') {
        if (!inRun) name += '-';
        inRun = true;
      } else {
        name += ch;
        inRun = false;
      }
    }
    c.Name = std::move(name);
  } else if (c.Type == "nuget") {
    detail::lowerInPlace(c.Name);
    detail::lowerInPlace(c.Version);
  } else if (c.Type == "swift") {
    if (isSwiftScope(c.Namespace)) {
      detail::lowerInPlace(c.Namespace);
      detail::lowerInPlace(c.Name);
    }
  } else if (c.Type == "composer") {
    // Only a "v" or "V" followed by a digit is removed: "v1.2" becomes "1.2", while "v" alone and
    // "vx" stay as they are.
    if (c.Version.size() >= 2 && (c.Version[0] == 'v' || c.Version[0] == 'V') && c.Version[1] >= '0' &&
        c.Version[1] <= '9') {
      c.Version.erase(0, 1);
    }
  } else if (c.Type == "conda") {
    std::string channel;
    if (!c.Namespace.empty()) {
      channel = std::move(c.Namespace);
      c.Namespace.clear();
    }
    // A path prefix in the name overrides the namespace as the channel: name "main/numpy" becomes
    // "numpy" with channel "main". The channel then replaces the first channel qualifier's value,
    // or is appended when there is none.
    if (size_t cut = c.Name.rfind('/'); cut != std::string::npos) {
      channel = c.Name.substr(0, cut);
      c.Name.erase(0, cut + 1);
    }
    if (!channel.empty()) {
      auto it = std::find_if(c.Qualifiers.begin(), c.Qualifiers.end(),
                             [](const purl::Qualifier& q) { return q.Key == "channel"; });
      if (it != c.Qualifiers.end()) {
        it->Value = std::move(channel);
      } else {
        c.Qualifiers.push_back(purl::Qualifier{"channel", std::move(channel)});
      }
    }
  }
  return c;
}

std::string PURL::FullName() const {
  if (Namespace.empty()) return Name;
  // Maven joins group and artifact with ":".
  if (Type == "maven") return Namespace + ":" + Name;
  // A swift registry scope is joined with "."; a repository-location namespace falls through to
  // "/".
  if (Type == "swift" && isSwiftScope(Namespace)) return Namespace + "." + Name;
  return Namespace + "/" + Name;
}

}  // namespace tarnwick::purl
