#pragma once
// URLs parsed, escaped and printed by Go's net/url rules, so that links the
// system rewrites and cache keys it derives from them are byte-identical to
// what the registries' own Go tooling produces.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tarnwick::base {

// Values is url.Values: keys with lists of values. Keys keep the order of
// their first appearance; Encode sorts them as Go does.
struct Values {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;

  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  // All values of key (empty when absent).
  const std::vector<std::string>& GetAll(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  bool empty() const { return entries.empty(); }
  size_t size() const { return entries.size(); }
  // "a=1&b=2" with keys sorted and both sides query-escaped.
  std::string Encode() const;
};

struct ParsedQuery {
  Values values;
  Error err;  // the error Go would return beside the values, or none
};

struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;

  // "user" or "user:password", each part escaped for the userinfo.
  std::string String() const;
};

struct URL {
  std::string Scheme;
  std::string Opaque;             // encoded opaque data
  std::optional<Userinfo> User;   // username and password information
  std::string Host;               // host or host:port
  std::string Path;               // path (relative paths may omit leading slash)
  std::string RawPath;            // encoded path hint (see EscapedPath)
  bool OmitHost = false;          // do not emit an empty host (authority)
  bool ForceQuery = false;        // append a query ('?') even if RawQuery is empty
  std::string RawQuery;           // encoded query values, without '?'
  std::string Fragment;           // fragment for references, without '#'
  std::string RawFragment;        // encoded fragment hint (see EscapedFragment)

  std::string String() const;
  // Like String but with any password replaced by "xxxxx".
  std::string Redacted() const;
  // The path in escaped form: RawPath when it is a valid encoding of Path,
  // otherwise Path escaped with the default rules.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The encoded path?query (or opaque?query) used in an HTTP request line.
  std::string RequestURI() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // Host without port, IPv6 brackets removed.
  std::string Hostname() const;
  // Port without the colon; empty when there is none.
  std::string Port() const;
  // RFC 3986 section 5.2 resolution of ref against this base URL.
  URL ResolveReference(const URL& ref) const;
  // Replaces Path and RawPath from an escaped path; fails on a bad escape.
  Status SetPath(std::string_view escaped);
  // The decoded query, pairs that fail to decode left out.
  Values Query() const;
};

// ParseURL is url.Parse. Errors read like Go's: `parse "x": <reason>`.
Result<URL> ParseURL(std::string_view raw);
// ParseRequestURI is url.ParseRequestURI: the URL was received in an HTTP
// request, so it is absolute or an absolute path and has no fragment.
Result<URL> ParseRequestURI(std::string_view raw);

// Escaping as url.PathEscape (one path segment: '/' is escaped),
// url.QueryEscape (space becomes '+') and their inverses. Invalid escapes
// give `invalid URL escape "%zz"`.
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Escapes a whole path ('/' kept, '?' escaped), as URL::EscapedPath does.
std::string EscapePath(std::string_view s);

// ParseQuery is url.ParseQuery: pairs that fail to decode are skipped and
// the (first) error is reported beside everything that did decode; a pair
// with a semicolon gives "invalid semicolon separator in query".
ParsedQuery ParseQuery(std::string_view query);

}  // namespace tarnwick::base
