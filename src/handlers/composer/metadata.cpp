// Composer p2 documents: the byte-level rewrite, archive names, and the
// walk that finds one version's archive.
#include <boost/json.hpp>

#include "base/json_decode.h"
#include "base/json_value.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "core/jsonscan/jsonscan.h"
#include "handlers/composer/handler.h"
#include "identity/purl/ecosystem.h"

namespace tarnwick::handler::composer {
namespace {

constexpr std::string_view kUnset = "\"__unset\"";
constexpr std::string_view kDevMarker = "\"~dev\"";

// Returns true only when a top-level "minified" member exists and is the string "composer/2.0". A
// scan failure sets err and returns false, so callers must check err and not just the result.
bool isMinified(std::string_view body, base::Error& err) {
  auto m = jsonscan::FindMember(body, "minified");
  if (!m) {
    err = m.error();
    return false;
  }
  return *m && jsonscan::StringIs((*m)->Value(body), "composer/2.0");
}

// The text of a raw JSON string value, or none.
std::optional<std::string> stringValue(std::string_view raw) {
  // A leading quote is required, so numbers, objects and literals give none. For example, the raw
  // text 1 gives nullopt and "1" gives 1.
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  auto s = jsonscan::Key(raw);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Returns the part from the last dot on, dot included: "a.tar.gz" gives ".gz". A name with no dot
// gives an empty view.
std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Walks a version list as Composer expands it, handing each expanded
// object (with its version) to fn; fn returns true to stop.
base::Status expandVersions(std::string_view array, bool minified,
                            const std::function<bool(const fields&)>& fn) {
  // current outlives each element because in a minified list every object carries only its changes
  // from the one before. Fields build up until a dev marker clears them.
  fields current;
  bool stop = false;
  return jsonscan::EachElement(array, [&](std::string_view el) -> base::Status {
    // Once fn has asked to stop, the remaining elements are still visited by EachElement but are
    // ignored.
    if (stop) return base::Ok();
    if (minified && el == kDevMarker) {
      current.clear();
      return base::Ok();
    }
    if (el.empty() || el.front() != '{') return base::Ok();
    // In an expanded list every object stands alone, so nothing is carried over.
    if (!minified) current.clear();
    if (auto st = current.apply(el, minified); !st) return st;
    stop = fn(current);
    return base::Ok();
  });
}

}  // namespace

// Both "dev-main" and "1.x-dev" count as dev versions.
bool isDevVersion(std::string_view v) { return v.starts_with("dev-") || v.ends_with("-dev"); }

// Accepts exactly 40 or 64 characters of lowercase hex. Uppercase letters or any other length give
// false.
bool isCommitID(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes the last path segment of the URL, with any query included. A URL with no slash gives
// "package.zip". For type "zip", a segment without a dot gets ".zip", so ".../zipball/<40 hex>"
// gives "<40 hex>.zip".
std::string distFilename(std::string_view url, std::string_view type) {
  size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return "package.zip";
  std::string name(url.substr(slash + 1));
  if (name.find('.') == std::string::npos && type == "zip") name += ".zip";
  return name;
}

// Parses the text after the first '?' as a query. A parse error, a missing sha, or a sha that is
// not a commit id all give none.
std::optional<std::string> shaQueryCommit(std::string_view text) {
  size_t q = text.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  base::ParsedQuery parsed = base::ParseQuery(text.substr(q + 1));
  if (parsed.err) return std::nullopt;
  std::string sha = parsed.values.Get("sha");
  if (!isCommitID(sha)) return std::nullopt;
  return sha;
}

// Maps a requested file name back to an upstream URL. An exact match with the advertised name
// returns listed. Otherwise, only with allowOther, a different commit may be substituted, either
// in a sha= query or in a commit-id file stem, with all other bytes unchanged.
std::optional<std::string> upstreamDistURL(std::string_view listed, std::string_view type, std::string_view requested,
                                           bool allowOther) {
  const std::string advertised = distFilename(listed, type);
  const std::string bare = distFilename(listed, "");
  std::string req(requested);
  // Gives the request the same suffix distFilename added, but only when the request has no
  // extension of its own. With advertised "<c>.zip" and bare "<c>", the request "<d>" becomes
  // "<d>.zip".
  if (advertised != bare && extension(req).empty()) req += advertised.substr(bare.size());
  if (req == advertised) return std::string(listed);

  auto replaceLast = [](std::string_view in, std::string_view from, std::string_view to) {
    std::string s(in);
    size_t at = s.rfind(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  if (auto c = shaQueryCommit(advertised)) {
    if (!allowOther) return std::nullopt;
    auto c2 = shaQueryCommit(req);
    const std::string from = "sha=" + *c;
    if (!c2 || advertised.find(from) == std::string::npos) return std::nullopt;
    const std::string to = "sha=" + *c2;
    // The advertised name, with only its sha value swapped, must equal the request byte for byte.
    // So nothing but the commit may differ.
    if (replaceLast(advertised, from, to) != req) return std::nullopt;
    return replaceLast(listed, from, to);
  }
  const std::string_view ext = extension(advertised);
  const std::string_view stem = std::string_view(advertised).substr(0, advertised.size() - ext.size());
  // The request must end in the advertised extension, and both stems must be commit ids. For
  // example, "<c>.zip" against the request "<d>.zip" gives stem "<c>" and reqStem "<d>".
  if (!allowOther || !req.ends_with(ext) || !isCommitID(stem)) return std::nullopt;
  const std::string_view reqStem = std::string_view(req).substr(0, req.size() - ext.size());
  if (!isCommitID(reqStem)) return std::nullopt;
  // The last occurrence of the stem in listed lies in its final segment, because that segment
  // contains the stem.
  return replaceLast(listed, stem, reqStem);
}

// ---- the state of one version object ----

void fields::assign(field& f, std::string_view key, std::optional<std::string_view> value) {
  // value is a view into the scanned text and nothing is owned, so that text must outlive the
  // field. Clearing isOwned stops any earlier owned copy from being used.
  f.key = key;
  f.has = value.has_value();
  f.value = value.value_or(std::string_view());
  f.isOwned = false;
}

// An unknown name is appended, so list order is first-seen order. writeVersion writes members in
// that order.
void fields::set(std::string_view name, std::string_view key, std::optional<std::string_view> value) {
  const size_t h = hashName(name);
  field* f = find(name, h);
  if (!f) {
    f = &list_.emplace_back();
    f->name = name;
    f->hash = h;
  }
  assign(*f, key, value);
}

// Gives the decoded text, or empty when the field is absent, unset, or not a JSON string.
std::string fields::string(std::string_view name) const {
  const field* f = find(name);
  if (!f || !f->has) return {};
  return stringValue(f->val()).value_or(std::string());
}

// Merges one object's members into the state, and a later key overwrites an earlier one. In
// minified mode "__unset" marks the field absent (has false) but keeps it in the list.
base::Status fields::apply(std::string_view object, bool minified) {
  return jsonscan::EachMember(object, [&](const jsonscan::Member& m) -> base::Status {
    std::string_view key = m.Key(object);
    std::optional<std::string_view> value = m.Value(object);
    if (minified && *value == kUnset) value.reset();
    if (key.find('\\') == std::string_view::npos) {
      // Fast path: an unescaped key with its quotes stripped is already the name, so a known field
      // is updated without decoding.
      if (field* f = find(key.substr(1, key.size() - 2))) {
        assign(*f, key, value);
        return base::Ok();
      }
    }
    auto name = jsonscan::Key(key);
    if (!name) return base::Fail(name.error());
    set(*name, key, value);
    return base::Ok();
  });
}

// ---- pushed entries ----

bool pushedComposerVersion(const std::vector<localEntry>& entries, std::string_view version) {
  // One leading 'v' is ignored on both sides, so "v1.2.0" matches "1.2.0".
  auto strip = [](std::string_view v) { return v.starts_with('v') ? v.substr(1) : v; };
  for (const localEntry& e : entries) {
    if (strip(e.version) == strip(version)) return true;
  }
  return false;
}

// Builds {"packages":{name:[...]}} from the entries in order. One entry that fails to decode fails
// the whole document.
base::Result<std::string> localComposerDocument(std::string_view name, const std::vector<localEntry>& entries) {
  boost::json::array list;
  for (const localEntry& e : entries) {
    auto v = base::json::DecodeValue(e.entry);
    if (!v) return base::Fail(v.error());
    list.push_back(std::move(*v));
  }
  boost::json::object packages;
  packages[name] = std::move(list);
  boost::json::object doc;
  doc["packages"] = std::move(packages);
  return base::json::EncodeValue(doc);
}

// ---- the rewrite ----

std::optional<base::Time> composerPublishTime(std::string_view raw) {
  // Only a JSON string holding an RFC 3339 time gives a value.
  auto text = stringValue(raw);
  if (!text) return std::nullopt;
  auto t = base::ParseRFC3339(*text);
  if (!t) return std::nullopt;
  return *t;
}

// Needs a non-empty url and a name with a slash that has text on both sides. For example,
// "acme/log", "1.0.0" and ".../log.zip" give "<proxy>/composer/files/acme/log/1.0.0/log.zip". Only
// the version is path-escaped.
std::optional<std::string> rewriter::proxyDistURL(std::string_view name, std::string_view version,
                                                  std::string_view url, std::string_view type) const {
  size_t slash = name.find('/');
  if (url.empty() || slash == std::string_view::npos || slash == 0 || slash + 1 == name.size()) return std::nullopt;
  std::string out;
  out.reserve(proxyURL.size() + name.size() + version.size() + url.size() + 24);
  out.append(proxyURL).append("/composer/files/").append(name).push_back('/');
  out.append(base::PathEscape(version)).push_back('/');
  out.append(distFilename(url, type));
  return out;
}

std::string rewriter::rewriteDist(std::string_view name, std::string_view version, std::string_view dist) const {
  // dist comes back unchanged when it is not an object, the walk fails, url is missing or not a
  // string, or no proxy URL can be built.
  if (dist.empty() || dist.front() != '{') return std::string(dist);
  std::optional<jsonscan::Member> url, type;
  auto walked = jsonscan::EachMember(dist, [&](const jsonscan::Member& m) -> base::Status {
    std::string_view key = m.Key(dist);
    if (jsonscan::KeyIs(key, "url")) url = m;
    if (jsonscan::KeyIs(key, "type")) type = m;
    return base::Ok();
  });
  // With duplicate keys the last url and type win. Only the url value's bytes are replaced, and
  // every other member and all spacing are copied as they stand.
  if (!walked || !url) return std::string(dist);
  auto text = stringValue(url->Value(dist));
  if (!text) return std::string(dist);
  // A missing or non-string type counts as empty, so no ".zip" is added.
  std::string typeText = type ? stringValue(type->Value(dist)).value_or(std::string()) : std::string();
  auto proxied = proxyDistURL(name, version, *text, typeText);
  if (!proxied) return std::string(dist);
  std::string out;
  out.reserve(dist.size() + proxied->size());
  out.append(dist.substr(0, url->ValStart));
  base::AppendJSONString(out, *proxied);
  out.append(dist.substr(url->ValEnd));
  return out;
}

void rewriter::writeVersion(std::string& out, std::string_view name, std::string_view version, fields& current,
                            fields& last) const {
  out.push_back('{');
  bool firstMember = true;
  auto member = [&](std::string_view key, std::string_view value) {
    if (!firstMember) out.push_back(',');
    firstMember = false;
    out.append(key);
    out.push_back(':');
    out.append(value);
  };
  for (field& f : current.list()) {
    if (!f.has) continue;
    std::string rewritten;
    const bool dist = f.name == "dist";
    // dist is rewritten before the comparison, so rewritten bytes are compared with rewritten
    // bytes.
    if (dist) rewritten = rewriteDist(name, version, f.val());
    std::string_view value = dist ? std::string_view(rewritten) : f.val();
    field* prev = last.find(f.name, f.hash);
    // A member a minified list carries over is the very same bytes as
    // the one last written: no need to compare them.
    if (prev && prev->has) {
      std::string_view before = prev->val();
      if (before.size() == value.size() && (before.data() == value.data() || before == value)) continue;
    }
    member(f.key, value);
    if (!prev) {
      prev = &last.list().emplace_back();
      prev->name = f.name;
      prev->hash = f.hash;
    }
    prev->key = f.key;
    prev->has = true;
    // The rewritten string dies with this iteration, so last has to hold its own copy.
    prev->isOwned = dist;
    if (dist) {
      prev->owned = std::move(rewritten);
      prev->value = {};
    } else {
      // Other values are views into the input body, which lasts through the whole rewrite.
      prev->value = value;
    }
  }
  // Second pass: members dropped since the last written object are unset, and last forgets them.
  for (field& f : last.list()) {
    if (!f.has) continue;
    const field* cur = current.find(f.name, f.hash);
    if (cur && cur->has) continue;
    member(f.key, kUnset);
    f.has = false;
    f.isOwned = false;
  }
  out.push_back('}');
}

// Rewrites one package's version array. Upstream versions that match a pushed entry are dropped,
// and the entries are appended at the end. filter can drop versions. Each written version is
// recorded in kept as name, NUL, version.
base::Status rewriter::writeVersions(std::string& out, std::string_view name, std::string_view array, bool minified,
                                     std::vector<std::string>& kept,
                                     const std::vector<localEntry>* entries) const {
  fields current, last;
  bool first = true, pendingDev = false;
  const std::string packagePURL = purl::MakePURLString("composer", name, "");
  const bool isRouted = routed && routed(name);
  auto keep = [&](std::string_view version) {
    std::string k(name);
    k.push_back('\0');
    k.append(version);
    kept.push_back(std::move(k));
  };
  // A pending dev marker is written only just before the next version that is actually written.
  auto separate = [&] {
    if (!first) out.push_back(',');
    first = false;
    if (pendingDev) {
      out.append(kDevMarker);
      out.push_back(',');
      pendingDev = false;
    }
  };
  out.push_back('[');
  auto walked = jsonscan::EachElement(array, [&](std::string_view el) -> base::Status {
    // A reader restarts expansion after a dev marker, so both states are cleared and the next
    // written object is complete.
    if (minified && el == kDevMarker) {
      current.clear();
      last.clear();
      pendingDev = true;
      return base::Ok();
    }
    if (el.empty() || el.front() != '{') return base::Ok();
    if (!minified) {
      current.clear();
      last.clear();
    }
    if (auto st = current.apply(el, minified); !st) return st;
    const std::string version = current.string("version");
    if (entries && pushedComposerVersion(*entries, version)) return base::Ok();
    const field* time = current.find("time");
    // This is the raw JSON text of time, quotes included, or empty when it is absent.
    std::string_view rawTime = time && time->has ? time->val() : std::string_view();
    // A true result from filter drops the version. The PURL it receives carries no version.
    if (filter && filter(packagePURL, name, version, rawTime)) return base::Ok();
    separate();
    if (isRouted) {
      const field* n = current.find("notification-url");
      // For a routed package, an empty notification-url is set on current when none is present. In
      // a minified list this then carries forward.
      if (!n || !n->has) current.set("notification-url", "\"notification-url\"", "\"\"");
    }
    writeVersion(out, name, version, current, last);
    keep(version);
    return base::Ok();
  });
  if (!walked) return walked;
  if (entries) {
    for (const localEntry& e : *entries) {
      fields fresh;
      if (auto st = fresh.apply(e.entry, false); !st) return st;
      // In expanded mode each entry is written whole. In minified mode it is diffed against the
      // last object written from upstream, so members the entry lacks are written as unset.
      if (!minified) last.clear();
      separate();
      // The version passed is the entry's own version string, not the entry's "version" member.
      writeVersion(out, name, e.version, fresh, last);
      keep(e.version);
    }
  }
  out.push_back(']');
  return base::Ok();
}

// Validates the JSON and rewrites only the arrays inside the top-level "packages" object; all
// other bytes are copied. When entries are given but no package key equals name, the upstream
// document is replaced by one built from the entries alone, and kept is empty.
base::Result<rewriter::output> rewriter::rewrite(std::string_view body, std::string_view name,
                                                 const std::vector<localEntry>& entries) const {
  if (!base::json::Valid(body)) return base::Fail(errComposerNotJSON);
  base::Error err;
  const bool minified = isMinified(body, err);
  if (err) return base::Fail(err);
  output res;
  res.body.reserve(body.size() + body.size() / 8);
  bool merged = false;
  auto st = jsonscan::RewriteMembers(res.body, body, [&](std::string& out, const jsonscan::Member& m) {
    jsonscan::Rewritten r;
    std::string_view value = m.Value(body);
    // Other members, and a "packages" that is not an object, are left unreplaced.
    if (!jsonscan::KeyIs(m.Key(body), "packages") || value.empty() || value.front() != '{') return r;
    r.Replaced = true;
    auto inner = jsonscan::RewriteMembers(out, value, [&](std::string& o, const jsonscan::Member& pm) {
      jsonscan::Rewritten pr;
      std::string_view list = pm.Value(value);
      if (list.empty() || list.front() != '[') return pr;
      auto pkg = jsonscan::Key(pm.Key(value));
      if (!pkg) {
        pr.Err = pkg.error();
        return pr;
      }
      pr.Replaced = true;
      // Entries are merged only into the package whose decoded key equals name.
      const bool mine = !entries.empty() && *pkg == name;
      if (mine) merged = true;
      if (auto s = writeVersions(o, *pkg, list, minified, res.kept, mine ? &entries : nullptr); !s) {
        pr.Err = s.error();
      }
      return pr;
    });
    if (!inner) r.Err = inner.error();
    return r;
  });
  if (!st) return base::Fail(st.error());
  if (!entries.empty() && !merged) {
    auto doc = localComposerDocument(name, entries);
    if (!doc) return base::Fail(doc.error());
    return output{std::move(*doc), {}};
  }
  return res;
}

// Expands packages[name] and stops at the first version whose "version" string equals version
// exactly, with no 'v' stripping, and whose dist has a non-empty url. Versions without a usable
// dist are passed over. A list that is not an array gives an empty listedRelease.
base::Result<listedRelease> composerDistURL(std::string_view doc, std::string_view name, std::string_view version) {
  base::Error err;
  const bool minified = isMinified(doc, err);
  if (err) return base::Fail(err);
  const std::string_view path[] = {"packages", name};
  auto list = jsonscan::Lookup(doc, path);
  if (!list) return base::Fail(list.error());
  listedRelease found;
  if (list->empty() || list->front() != '[') return found;
  auto walked = expandVersions(*list, minified, [&](const fields& f) {
    const field* v = f.find("version");
    if (!v || !v->has || !jsonscan::StringIs(v->val(), version)) return false;
    const field* dist = f.find("dist");
    if (!dist || !dist->has) return false;
    auto url = jsonscan::LookupString(dist->val(), {"url"});
    if (!url || !*url || (*url)->empty()) return false;
    found.url = std::move(**url);
    auto type = jsonscan::LookupString(dist->val(), {"type"});
    if (type && *type) found.type = std::move(**type);
    auto sha = jsonscan::LookupString(dist->val(), {"shasum"});
    if (sha && *sha) found.shasum = std::move(**sha);
    // time is stored as raw JSON text, quotes included.
    if (const field* t = f.find("time"); t && t->has) found.time = std::string(t->val());
    return true;
  });
  if (!walked) return base::Fail(walked.error());
  return found;
}

}  // namespace tarnwick::handler::composer
