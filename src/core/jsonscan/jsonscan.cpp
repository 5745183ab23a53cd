/*
 * Finds where object members and array elements lie in a JSON text by a light forward scan, and
 * builds lookups, key comparisons and rewrites on top of it. skipString and skipJSONValue find the
 * end of a string or value without decoding it; EachMember and EachElement drive the walk and hand
 * each range to a callback. FindMember, Lookup and LookupString go down a key path by walking one
 * object per level, and decode a string only at the end. RewriteMembers and WriteFilteredObject
 * copy the document's own bytes into an output buffer around what their callbacks change or drop.
 */
#include "core/jsonscan/jsonscan.h"

#include <array>
#include <cstring>

#include "base/json_decode.h"
#include "base/text.h"

namespace tarnwick::jsonscan {

namespace {

inline bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns doc.size() when only white space is left, which callers then treat as a missing token.
inline size_t skipWS(std::string_view doc, size_t i) {
  while (i < doc.size() && isWS(doc[i])) ++i;
  return i;
}

// Bytes that matter inside a container: brackets of either kind and the
// quote that starts a string.
constexpr std::array<bool, 256> kContainerStop = [] {
  std::array<bool, 256> t{};
  // Marks these five bytes; every other byte stays false and is stepped over one at a time.
  for (unsigned char c : std::string_view("\"[]{}")) t[c] = true;
  return t;
}();

// Bytes that end a scalar.
constexpr std::array<bool, 256> kScalarStop = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view(" \t\n\r,]}")) t[c] = true;
  return t;
}();

// Offset just past the string whose opening quote is at i, or npos. A
// backslash steps over the byte after it, whatever it is. The search jumps
// from quote to quote: a quote is escaped exactly when an odd run of
// backslashes stands before it, and the opening quote bounds that run.
size_t skipString(std::string_view doc, size_t i) {
  const char* base = doc.data();
  const char* end = base + doc.size();
  // Starts one past the opening quote, so that quote is never taken as the closing one.
  const char* p = base + i + 1;
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (q == nullptr) return std::string_view::npos;
    size_t slashes = 0;
    // The run of backslashes cannot pass the opening quote, which is not a backslash, so this
    // never reads before the string. For the bytes "a\\" the quote after the two backslashes has
    // an even run and closes the string; for "a\" it has a run of one and the search goes on.
    for (const char* b = q - 1; *b == '\\'; --b) ++slashes;
    if (slashes % 2 == 0) return static_cast<size_t>(q - base) + 1;
    // An escaped quote: search again from the byte after it.
    p = q + 1;
  }
  return std::string_view::npos;
}

// Offset just past the value starting at i. Brackets are counted, not
// matched by kind: the walk only needs to know where a value ends.
base::Result<size_t> skipJSONValue(std::string_view doc, size_t i) {
  // A value is expected here, so running out of input is malformed.
  if (i >= doc.size()) return base::Fail(errMalformedJSON);
  const char c = doc[i];
  switch (c) {
    // These bytes can only follow a value, never start one.
    case ',':
    case ':':
    case ']':
    case '}':
      return base::Fail(errMalformedJSON);
    case '"': {
      size_t end = skipString(doc, i);
      if (end == std::string_view::npos) return base::Fail(errMalformedJSON);
      return end;
    }
    case '[':
    case '{': {
      // Counts open brackets; the opening bracket at i is counted on the first step, so depth is
      // at least 1 before any closing bracket is seen.
      size_t depth = 0;
      const size_t n = doc.size();
      for (size_t j = i; j < n;) {
        const unsigned char b = static_cast<unsigned char>(doc[j]);
        // Bytes other than quotes and brackets cannot change the depth.
        if (!kContainerStop[b]) {
          ++j;
          continue;
        }
        // Strings are skipped whole so that brackets inside them are not counted.
        if (b == '"') {
          j = skipString(doc, j);
          if (j == std::string_view::npos) return base::Fail(errMalformedJSON);
          continue;
        }
        if (b == '[' || b == '{') {
          ++depth;
        } else if (--depth == 0) {
          return j + 1;
        }
        ++j;
      }
      // The input ended before the outermost bracket closed.
      return base::Fail(errMalformedJSON);
    }
    // Numbers, true, false, null and anything else run to the next stop byte without being
    // checked, so tru or 1x2 pass as values.
    default: {
      size_t j = i;
      while (j < doc.size() && !kScalarStop[static_cast<unsigned char>(doc[j])]) ++j;
      return j;
    }
  }
}

// Decodes a whole JSON string the way the document decoder does (every
// escape, surrogate pairs, invalid UTF-8 repaired), refusing anything after it.
base::Result<std::string> decodeString(std::string_view raw) {
  // Hands the raw text to the base JSON scanner, so the decoding matches the one used for whole
  // documents.
  base::json::Scanner sc(raw);
  auto tok = sc.Next();
  if (!tok) return base::Fail(tok.error());
  if (*tok != base::json::Token::String) return base::Fail(errMalformedJSON);
  std::string text(sc.Text());
  // A second token is asked for so that an error the scanner reports after the string fails the
  // call.
  auto end = sc.Next();
  if (!end) return base::Fail(end.error());
  return text;
}

}  // namespace

// Each member is checked only as far as needed to find its end, and the callback runs before the
// separator after it is checked; a callback can therefore see members of an object whose later
// part turns out malformed.
base::Status EachMember(std::string_view doc, const MemberFunc& fn) {
  size_t i = skipWS(doc, 0);
  // Only this failure gives errNotObject, which Lookup treats as a missing path rather than an
  // error.
  if (i >= doc.size() || doc[i] != '{') return base::Fail(errNotObject);
  i = skipWS(doc, i + 1);
  if (i < doc.size() && doc[i] == '}') return base::Ok();
  for (;;) {
    // Also rejects a trailing comma: after a comma the next member must start with a quote, so
    // {"a":1,} fails here.
    if (i >= doc.size() || doc[i] != '"') return base::Fail(errMalformedJSON);
    Member m;
    m.KeyStart = i;
    m.KeyEnd = skipString(doc, i);
    if (m.KeyEnd == std::string_view::npos) return base::Fail(errMalformedJSON);
    i = skipWS(doc, m.KeyEnd);
    if (i >= doc.size() || doc[i] != ':') return base::Fail(errMalformedJSON);
    m.ValStart = skipWS(doc, i + 1);
    auto end = skipJSONValue(doc, m.ValStart);
    if (!end) return base::Fail(end.error());
    m.ValEnd = *end;
    // The callback's own error is returned as it is, which lets a caller stop the walk early.
    if (auto st = fn(m); !st) return st;
    i = skipWS(doc, m.ValEnd);
    // An object that is cut off after a value fails even though every member before the cut was
    // handed over.
    if (i >= doc.size()) return base::Fail(errMalformedJSON);
    if (doc[i] == '}') return base::Ok();
    if (doc[i] != ',') return base::Fail(errMalformedJSON);
    i = skipWS(doc, i + 1);
  }
}

// A top-level value that is not an array gives errMalformedJSON, not errNotObject. Each element is
// handed over without the white space around it.
base::Status EachElement(std::string_view doc, const ElementFunc& fn) {
  size_t i = skipWS(doc, 0);
  if (i >= doc.size() || doc[i] != '[') return base::Fail(errMalformedJSON);
  i = skipWS(doc, i + 1);
  if (i < doc.size() && doc[i] == ']') return base::Ok();
  for (;;) {
    auto end = skipJSONValue(doc, i);
    if (!end) return base::Fail(end.error());
    if (auto st = fn(doc.substr(i, *end - i)); !st) return st;
    i = skipWS(doc, *end);
    if (i >= doc.size()) return base::Fail(errMalformedJSON);
    if (doc[i] == ']') return base::Ok();
    if (doc[i] != ',') return base::Fail(errMalformedJSON);
    i = skipWS(doc, i + 1);
  }
}

// Does not stop at the first match; each later member with the same key overwrites found.
base::Result<std::optional<Member>> FindMember(std::string_view doc, std::string_view key) {
  std::optional<Member> found;
  auto st = EachMember(doc, [&](const Member& m) -> base::Status {
    if (KeyIs(m.Key(doc), key)) found = m;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return found;
}

// Each level's raw value becomes the document of the next. With path {"a","b"}, {"a":{"b":1}}
// gives 1, while {"a":2} gives an empty view because 2 is not an object. An empty path returns doc
// unchanged.
base::Result<std::string_view> Lookup(std::string_view doc, std::span<const std::string_view> path) {
  std::string_view cur = doc;
  for (std::string_view key : path) {
    auto m = FindMember(cur, key);
    if (!m) {
      // Other errors, such as a malformed object, are passed on.
      if (base::Is(m.error(), errNotObject)) return std::string_view();
      return base::Fail(m.error());
    }
    if (!*m) return std::string_view();
    cur = (*m)->Value(cur);
  }
  return cur;
}

base::Result<std::string_view> Lookup(std::string_view doc, std::initializer_list<std::string_view> path) {
  return Lookup(doc, std::span<const std::string_view>(path.begin(), path.size()));
}

base::Result<std::optional<std::string>> LookupString(std::string_view doc,
                                                      std::span<const std::string_view> path) {
  auto v = Lookup(doc, path);
  if (!v) return base::Fail(v.error());
  // A missing value (empty view) and a value that is not a string both give no string and no
  // error.
  if (v->empty() || (*v)[0] != '"') return std::optional<std::string>();
  auto text = decodeString(*v);
  if (!text) return base::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

base::Result<std::optional<std::string>> LookupString(std::string_view doc,
                                                      std::initializer_list<std::string_view> path) {
  return LookupString(doc, std::span<const std::string_view>(path.begin(), path.size()));
}

base::Result<std::string> Key(std::string_view raw) {
  // Shorter than two bytes cannot hold both quotes.
  if (raw.size() < 2) return base::Fail(errMalformedJSON);
  // Without a backslash the bytes between the first and last byte are returned as they are, with
  // no decoding.
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  return decodeString(raw);
}

bool KeyIs(std::string_view raw, std::string_view text) {
  if (raw.find('\\') == std::string_view::npos) {
    // Compares in place without allocating. The raw key "ab" is four bytes, text ab two, so the
    // sizes match and the middle bytes are compared.
    return raw.size() == text.size() + 2 && raw.substr(1, text.size()) == text;
  }
  // A key that fails to decode gives false.
  auto k = Key(raw);
  return k && *k == text;
}

bool StringIs(std::string_view raw, std::string_view text) {
  // The leading quote check matters: KeyIs alone would accept the number 123 as equal to the text
  // 2, since it only strips the first and last byte.
  return raw.size() > 1 && raw[0] == '"' && KeyIs(raw, text);
}

base::Status RewriteMembers(std::string& out, std::string_view doc, const RewriteFunc& fn) {
  // Offset of the first document byte not yet copied to out.
  size_t mark = 0;
  auto st = EachMember(doc, [&](const Member& m) -> base::Status {
    // Copies the gap up to this value: the opening brace or comma, white space, the key and the
    // colon.
    out.append(doc.substr(mark, m.ValStart - mark));
    mark = m.ValStart;
    Rewritten r = fn(out, m);
    // A replaced value is skipped by moving the mark past it; a value left alone is copied later
    // as part of the next gap or the tail.
    if (r.Replaced) mark = m.ValEnd;
    // The mark is moved before the error is returned, so a replaced value is dropped even on
    // failure.
    if (r.Err) return base::Fail(r.Err);
    return base::Ok();
  });
  // Appends the rest, including the closing brace and any bytes after it, whatever the walk
  // returned.
  out.append(doc.substr(mark));
  return st;
}

base::Status WriteFilteredObject(std::string& out, std::string_view doc,
                                 const std::function<bool(std::string_view)>& keep,
                                 std::span<const std::pair<std::string_view, std::string_view>> extras) {
  out.push_back('{');
  bool wrote = false;
  auto st = EachMember(doc, [&](const Member& m) -> base::Status {
    // The key is decoded only to ask keep; a key that does not decode stops the walk.
    auto key = Key(m.Key(doc));
    if (!key) return base::Fail(key.error());
    if (!keep(*key)) return base::Ok();
    if (wrote) out.push_back(',');
    // Copies key, colon and value raw, with any white space between them; only the joins between
    // members are compact.
    out.append(doc.substr(m.KeyStart, m.ValEnd - m.KeyStart));
    wrote = true;
    return base::Ok();
  });
  for (const auto& [k, v] : extras) {
    if (wrote) out.push_back(',');
    base::AppendJSONString(out, k);
    out.push_back(':');
    base::AppendJSONString(out, v);
    wrote = true;
  }
  out.push_back('}');
  // Returns the walk's status after the object has been closed.
  return st;
}

}  // namespace tarnwick::jsonscan
