/*
 * Parses, escapes and prints URLs and query strings. ParseURL splits off the fragment, and parse
 * rejects control bytes, splits the scheme with getScheme, strips the query, then chooses between
 * opaque data, an authority (parseAuthority and parseHost) and a path (SetPath). Every escape
 * decision goes through shouldEscape, per encoding mode: escape writes with it, unescape checks
 * host bytes with it, and validEncoded checks raw hints with it. Printing goes back through
 * String, which prefers RawPath and RawFragment only while they still decode to Path and Fragment.
 * Values keeps keys in a vector in first-seen order, and ParseQuery indexes them with a hash map
 * while filling it.
 */
#include "base/url.h"

#include <algorithm>
#include <unordered_map>

#include "base/text.h"

namespace tarnwick::base {
namespace {

// Each mode is one place in a URL, and shouldEscape keeps a different set of punctuation unescaped
// for each.
enum class encoding {
  path,
  pathSegment,
  host,
  zone,
  userPassword,
  queryComponent,
  fragment,
};

// Indexed by a nibble; upper-case digits make escape write "%2F", never "%2f".
constexpr char upperhex[] = "0123456789ABCDEF";

bool ishex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Gives 0 for a non-hex byte, so callers test ishex first; unescape's first pass does this for
// every '%' before the second pass decodes.
uint8_t unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 0;
}

// Letters and digits are never escaped, and bytes 0x80 and up always are. Reserved bytes depend on
// mode: '/' gives false in path but true in pathSegment, and every reserved byte gives true in
// queryComponent. host falls out of the reserved switch, so '/', '?' and '@' in a host are
// escaped.
bool shouldEscape(uint8_t c, encoding mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  if (mode == encoding::host || mode == encoding::zone) {
    // Sub-delimiters are allowed in a host name, ':' because the port is
    // part of Host, brackets for IPv6 literals, and < > " because a parse
    // would reject them escaped anyway.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case encoding::path:
          return c == '?';
        case encoding::pathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case encoding::userPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case encoding::queryComponent:
          return true;
        case encoding::fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == encoding::fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Safe bytes are copied and others become three bytes, e.g. '/' in pathSegment gives "%2F" (0x2F →
// upperhex[2], upperhex[15]). A space in queryComponent gives '+', but "%20" in every other mode.
std::string escape(std::string_view s, encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (!shouldEscape(c, mode)) {
      out.push_back(ch);
    } else if (c == ' ' && mode == encoding::queryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(upperhex[c >> 4]);
      out.push_back(upperhex[c & 15]);
    }
  }
  return out;
}

Error escapeError(std::string_view s) { return Error::New("invalid URL escape " + Quote(s)); }
Error invalidHostError(std::string_view s) { return Error::New("invalid character " + Quote(s) + " in host name"); }

// Works in two passes: the first validates every escape and counts them in n, and the second
// decodes without checks. Input with nothing to decode is returned as a plain copy.
Result<std::string> unescape(std::string_view s, encoding mode) {
  size_t n = 0;
  bool hasPlus = false;
  for (size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '%': {
        ++n;
        // Fewer than two bytes after '%' fails; substr clamps, so "ab%4" reports `invalid URL
        // escape "%4"`.
        if (i + 2 >= s.size() || !ishex(s[i + 1]) || !ishex(s[i + 2])) {
          return Fail(escapeError(s.substr(i, 3)));
        }
        // A host may only percent-encode non-ASCII bytes, except that %25
        // introduces an IPv6 zone.
        if (mode == encoding::host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
          return Fail(escapeError(s.substr(i, 3)));
        }
        // In a zone, the decoded byte must be one a host keeps unescaped, or a space; "%25" is
        // accepted as it is.
        if (mode == encoding::zone) {
          uint8_t v = static_cast<uint8_t>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
          if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, encoding::host)) {
            return Fail(escapeError(s.substr(i, 3)));
          }
        }
        i += 3;
        break;
      }
      // Only query mode turns '+' into a space, so only there does it force the decoding pass.
      case '+':
        hasPlus = mode == encoding::queryComponent;
        ++i;
        break;
      default:
        // Raw ASCII bytes that host escaping would change, such as a space or '/', are rejected.
        // Raw non-ASCII bytes pass.
        if ((mode == encoding::host || mode == encoding::zone) && static_cast<uint8_t>(s[i]) < 0x80 &&
            shouldEscape(static_cast<uint8_t>(s[i]), mode)) {
          return Fail(invalidHostError(s.substr(i, 1)));
        }
        ++i;
    }
  }
  if (n == 0 && !hasPlus) return std::string(s);
  std::string out;
  // Each escape shrinks three bytes to one, so this reserve is exact.
  out.reserve(s.size() - 2 * n);
  for (size_t i = 0; i < s.size(); ++i) {
    switch (s[i]) {
      case '%':
        out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
        i += 2;
        break;
      case '+':
        out.push_back(mode == encoding::queryComponent ? ' ' : '+');
        break;
      default:
        out.push_back(s[i]);
    }
  }
  return out;
}

// validEncoded reports whether s is a valid encoded path or fragment
// according to mode; it accepts every sub-delimiter, as browsers do.
bool validEncoded(std::string_view s, encoding mode) {
  // '%' passes here without checking its digits; EscapedPath and EscapedFragment then unescape the
  // raw text and compare it before trusting it.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<uint8_t>(ch), mode)) return false;
    }
  }
  return true;
}

// Valid forms are empty, or ':' followed only by digits, so ":" alone passes and ":8a" fails. The
// number's value is not range-checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char b : port.substr(1)) {
    if (b < '0' || b > '9') return false;
  }
  return true;
}

// '@' is allowed because parseAuthority splits at the last '@', so earlier ones belong to the
// userinfo.
bool validUserinfo(std::string_view s) {
  for (char r : s) {
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) continue;
    switch (r) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Only bytes below a space and DEL count; bytes 0x80 and up pass.
bool containsCTLByte(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<uint8_t>(c);
    if (b < ' ' || b == 0x7F) return true;
  }
  return false;
}

// ok is false only for input that starts with ':'.
struct schemeSplit {
  std::string_view scheme, rest;
  bool ok = true;
};

schemeSplit getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return {{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return {{}, {}, false};
      return {raw.substr(0, i), raw.substr(i + 1)};
    }
    return {{}, raw};
  }
  return {{}, raw};
}

// The decoded host keeps its brackets and port. For "[fe80::1%25en0]:8080", the parts "[fe80::1",
// "%25en0" and "]:8080" decode separately and join as "[fe80::1%en0]:8080".
Result<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail("missing ']' in host");
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return Fail("invalid port " + Quote(colonPort) + " after host");
    // %25 starts an IPv6 zone, which may escape nearly anything; the
    // address itself may escape only non-ASCII bytes.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), encoding::host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, i - zone), encoding::zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(i), encoding::host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return Fail("invalid port " + Quote(colonPort) + " after host");
  }
  return unescape(host, encoding::host);
}

// The host is parsed before the userinfo, so a bad host is reported first. PasswordSet tells
// "user:" (an empty password) apart from "user".
Status parseAuthority(std::string_view authority, URL& u) {
  size_t i = authority.rfind('@');
  auto host = parseHost(i == std::string_view::npos ? authority : authority.substr(i + 1));
  if (!host) return Fail(host.error());
  u.Host = std::move(*host);
  if (i == std::string_view::npos) return Ok();
  std::string_view userinfo = authority.substr(0, i);
  if (!validUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
  Userinfo ui;
  size_t colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), encoding::userPassword);
  if (!name) return Fail(name.error());
  ui.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1), encoding::userPassword);
    if (!pass) return Fail(pass.error());
    ui.Password = std::move(*pass);
    ui.PasswordSet = true;
  }
  u.User = std::move(ui);
  return Ok();
}

// viaRequest rejects empty and relative input; "*" becomes the path as it stands.
Result<URL> parse(std::string_view raw, bool viaRequest) {
  if (containsCTLByte(raw)) return Fail("net/url: invalid control character in URL");
  if (raw.empty() && viaRequest) return Fail("empty url");
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  schemeSplit sc = getScheme(raw);
  if (!sc.ok) return Fail("missing protocol scheme");
  u.Scheme = ToLowerASCII(sc.scheme);
  std::string_view rest = sc.rest;

  // A lone trailing '?' sets ForceQuery instead of leaving an empty RawQuery. "a?b?" has two, so
  // RawQuery becomes "b?".
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque (mailto:user@host).
      u.Opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return Fail("invalid URI for request");
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  // An authority is read after a scheme, or without one outside requests unless the text starts
  // with "///". So ParseURL("//h/p") sets Host "h", while ParseRequestURI keeps "//h/p" as the
  // path.
  if ((!u.Scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t i = authority.find('/'); i != std::string_view::npos) {
      rest = authority.substr(i);
      authority = authority.substr(0, i);
    }
    if (auto st = parseAuthority(authority, u); !st) return Fail(st.error());
  } else if (!u.Scheme.empty() && rest.starts_with('/')) {
    u.OmitHost = true;
  }
  if (auto st = u.SetPath(rest); !st) return Fail(st.error());
  return u;
}

// Gives `parse "raw": reason`.
Error urlError(std::string_view raw, const Error& err) {
  return Errorf("parse {}: {}", Quote(raw), err);
}

// Mirrors SetPath: RawFragment is kept only when escaping Fragment does not give f back.
Status setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, encoding::fragment);
  if (!frag) return Fail(frag.error());
  u.Fragment = std::move(*frag);
  if (escape(u.Fragment, encoding::fragment) == f) {
    u.RawFragment.clear();
  } else {
    u.RawFragment = std::string(f);
  }
  return Ok();
}

// Merges ref into base, then removes dot segments. For base "/a/b/c" and ref "../d", full is
// "/a/b/../d" and dst becomes "//a/d". The empty first element adds the extra '/', which the erase
// at the end trims to "/a/d".
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  // An empty ref keeps base, which is how ResolveReference only cleans a path. A relative ref
  // replaces base's last segment: "/a/b" with "c" gives "/a/c".
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(base.substr(0, i == std::string_view::npos ? 0 : i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    // Drops dst's last segment; at the root dst stays "/", so ".." above the root is ignored.
    if (elem == "..") {
      std::string str = dst.substr(1);
      size_t index = str.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += str.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A trailing "." or ".." leaves a directory form: "/a/b/.." ends as "/a/".
  if (elem == "." || elem == "..") dst.push_back('/');
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

// "[::1]" yields no port, since "1]" is not a valid port, and gives host "::1"; "[::1]:80" gives
// "::1" and "80"; "h:" gives "h" and "".
void splitHostPort(std::string_view hostPort, std::string_view& host, std::string_view& port) {
  host = hostPort;
  port = {};
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
}

// Lets GetAll return a reference for a missing key.
const std::vector<std::string> noValues;

}  // namespace

// ':', '@', '/' and '?' are escaped in both parts, so the joined text splits back the same way.
std::string Userinfo::String() const {
  std::string s = escape(Username, encoding::userPassword);
  if (PasswordSet) {
    s.push_back(':');
    s += escape(Password, encoding::userPassword);
  }
  return s;
}

// "/a%2Fb" decodes to "/a/b", which escapes back differently, so RawPath keeps "/a%2Fb". "/a%20b"
// round-trips, so RawPath is cleared.
Status URL::SetPath(std::string_view p) {
  auto path = unescape(p, encoding::path);
  if (!path) return Fail(path.error());
  Path = std::move(*path);
  // RawPath is only kept when the default escaping of Path would not give
  // the original back (an escaped "/" as %2F, for instance).
  if (escape(Path, encoding::path) == p) {
    RawPath.clear();
  } else {
    RawPath = std::string(p);
  }
  return Ok();
}

// A RawPath that no longer decodes to Path is ignored, so assigning Path alone is enough. "*" is
// returned bare because escaping would give "%2A".
std::string URL::EscapedPath() const {
  if (!RawPath.empty() && validEncoded(RawPath, encoding::path)) {
    auto p = unescape(RawPath, encoding::path);
    if (p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return escape(Path, encoding::path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, encoding::fragment)) {
    auto f = unescape(RawFragment, encoding::fragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return escape(Fragment, encoding::fragment);
}

// Parts are joined as scheme, authority, path, query and fragment.
std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf.push_back(':');
  }
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (OmitHost && Host.empty() && !User) {
        // the empty authority stays omitted
      } else {
        // "//" is written only when a host, path or user exists, so a bare scheme prints as
        // "http:".
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) {
          buf += User->String();
          buf.push_back('@');
        }
        if (!Host.empty()) buf += escape(Host, encoding::host);
      }
    }
    std::string path = EscapedPath();
    // A rootless path after a host gets a '/' so it does not join the host name.
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf.push_back('/');
    // Only when nothing precedes the path: "a:b" prints as "./a:b".
    if (buf.empty()) {
      // A first segment with a colon would read as a scheme.
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf.push_back('?');
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

// Works on a copy, so this URL keeps its password; the username stays visible.
std::string URL::Redacted() const {
  if (User && User->PasswordSet) {
    URL ru = *this;
    ru.User->Password = "xxxxx";
    return ru.String();
  }
  return String();
}

// An empty path gives "/". Opaque data starting with "//" gets the scheme in front so it is not
// read as an authority.
std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) {
    result.push_back('?');
    result += RawQuery;
  }
  return result;
}

std::string URL::Hostname() const {
  std::string_view host, port;
  splitHostPort(Host, host, port);
  return std::string(host);
}

std::string URL::Port() const {
  std::string_view host, port;
  splitHostPort(Host, host, port);
  return std::string(port);
}

// Starts from a copy of ref and fills in what ref lacks, in RFC 3986 order.
URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  // A ref with its own scheme, host or user keeps them, and only its dot segments are removed.
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // The reference has its own authority: only its dot segments change.
    (void)url.SetPath(resolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // A ref with no path or query inherits the base query, and the base fragment too when it has
  // none.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  // An opaque base with an empty ref path gives the opaque base with ref's query and fragment.
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // Otherwise the authority comes from the base and the paths are merged.
  url.Host = Host;
  url.User = User;
  (void)url.SetPath(resolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

// Decoding errors are dropped; only the pairs that decoded are returned.
Values URL::Query() const { return ParseQuery(RawQuery).values; }

// Splits at the first '#'. An empty fragment is ignored, and a fragment error quotes the whole
// input.
Result<URL> ParseURL(std::string_view raw) {
  size_t hash = raw.find('#');
  std::string_view u = raw.substr(0, hash);
  auto url = parse(u, false);
  if (!url) return Fail(urlError(u, url.error()));
  if (hash == std::string_view::npos) return url;
  std::string_view frag = raw.substr(hash + 1);
  if (frag.empty()) return url;
  if (auto st = setFragment(*url, frag); !st) return Fail(urlError(raw, st.error()));
  return url;
}

// Nothing is split at '#' here.
Result<URL> ParseRequestURI(std::string_view raw) {
  auto url = parse(raw, true);
  if (!url) return Fail(urlError(raw, url.error()));
  return url;
}

std::string PathEscape(std::string_view s) { return escape(s, encoding::pathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, encoding::pathSegment); }
std::string QueryEscape(std::string_view s) { return escape(s, encoding::queryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, encoding::queryComponent); }
std::string EscapePath(std::string_view s) { return escape(s, encoding::path); }

std::string Values::Get(std::string_view key) const {
  const auto& vs = GetAll(key);
  return vs.empty() ? std::string() : vs.front();
}

const std::vector<std::string>& Values::GetAll(std::string_view key) const {
  for (const auto& e : entries) {
    if (e.first == key) return e.second;
  }
  return noValues;
}

// Replaces every value of an existing key in place, so the key keeps its position.
void Values::Set(std::string_view key, std::string_view value) {
  for (auto& e : entries) {
    if (e.first == key) {
      e.second.assign(1, std::string(value));
      return;
    }
  }
  entries.emplace_back(std::string(key), std::vector<std::string>{std::string(value)});
}

void Values::Add(std::string_view key, std::string_view value) {
  for (auto& e : entries) {
    if (e.first == key) {
      e.second.emplace_back(value);
      return;
    }
  }
  entries.emplace_back(std::string(key), std::vector<std::string>{std::string(value)});
}

// Removes every entry with the key.
void Values::Del(std::string_view key) {
  std::erase_if(entries, [&](const auto& e) { return e.first == key; });
}

bool Values::Has(std::string_view key) const {
  return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.first == key; });
}

// Sorts pointers so entries keeps its order. {"b":["2"],"a":["1","x y"]} gives "a=1&a=x+y&b=2"; a
// key with no values writes nothing.
std::string Values::Encode() const {
  std::vector<const std::pair<std::string, std::vector<std::string>>*> sorted;
  sorted.reserve(entries.size());
  for (const auto& e : entries) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string buf;
  for (const auto* e : sorted) {
    std::string key = QueryEscape(e->first);
    for (const std::string& v : e->second) {
      if (!buf.empty()) buf.push_back('&');
      buf += key;
      buf.push_back('=');
      buf += QueryEscape(v);
    }
  }
  return buf;
}

// Pairs split at '&'. Empty pairs are skipped, and "a" without '=' gets the value "". A pair with
// ';' sets err and is skipped.
ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  // Queries come from clients: index the keys so that a query with many
  // distinct keys costs linear, not quadratic, time.
  std::unordered_map<std::string, size_t> index;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view key = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (key.find(';') != std::string_view::npos) {
      out.err = Error::New("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    size_t eq = key.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : key.substr(eq + 1);
    key = key.substr(0, eq);
    auto k = QueryUnescape(key);
    if (!k) {
      if (!out.err) out.err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!out.err) out.err = v.error();
      continue;
    }
    // index maps each decoded key to its slot in entries, so repeated keys append to the same
    // list.
    auto [it, fresh] = index.try_emplace(*k, out.values.entries.size());
    if (fresh) {
      out.values.entries.emplace_back(std::move(*k), std::vector<std::string>{std::move(*v)});
    } else {
      out.values.entries[it->second].second.push_back(std::move(*v));
    }
  }
  return out;
}

}  // namespace tarnwick::base
