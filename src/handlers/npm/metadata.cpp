/*
 * Rewrites an npm packument, or a single version document, into the form the proxy serves. The
 * document's top-level members are indexed once, and only "time" and "dist-tags" are decoded into
 * objects. The version keys go into a set, which the cooldown filter and then the denylist filter
 * prune; pushed versions are also taken out of that set. The members are then written back in
 * upstream order. The versions object keeps only the entries still in the set, with their dist
 * links re-pointed at the proxy, and the pushed entries are appended after them. "time" and
 * "dist-tags" are re-emitted only when the filters changed them. Version runs a full rewrite and
 * then lifts one version object out of the result.
 */
#include "handlers/npm/metadata.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "base/json_decode.h"
#include "base/json_value.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "core/jsonscan/jsonscan.h"
#include "identity/purl/ecosystem.h"

namespace tarnwick::npm {

namespace {

using jsonscan::Member;

// Marks which of the three decoded members a top-level member is, so write can find it again and
// skip earlier copies of a repeated key.
enum class Slot : uint8_t { Other, Versions, Time, Tags };

// With a sink, output is handed on whenever this much has gathered.
constexpr size_t kSinkPiece = 1 << 20;

// The top-level members of one document, indexed once.
struct npmPackument {
  std::string_view body;
  std::vector<Member> members;
  std::vector<Slot> slots;
  int versionsAt = -1, timeAt = -1, tagsAt = -1;  // last occurrence, or -1

  // Precondition: at is a real index, not -1; every caller checks the matching *At field first.
  std::string_view value(int at) const { return members[static_cast<size_t>(at)].Value(body); }
};

namespace bj = boost::json;

// One replacement inside a single version object; both offsets are relative to the raw text given
// to writeNPMVersion.
struct urlEdit {
  size_t start = 0, end = 0;  // the old string value, quotes included
  std::string replacement;
};

// version points into an element of versions_, so it stays valid only while that set is not
// changed.
struct versionTime {
  std::string_view version;
  base::Time t;
};

// The whole document is validated before the member scan, so later scans can assume well-formed
// JSON. When a key repeats, the last index wins: for keys versions, time, versions, versionsAt
// becomes 2 and member 0 is skipped later.
base::Result<npmPackument> indexNPMPackument(std::string_view doc) {
  if (!base::json::Valid(doc)) return base::Fail(errInvalidMetadata);
  npmPackument p;
  p.body = doc;
  auto st = jsonscan::EachMember(doc, [&](const Member& m) -> base::Status {
    Slot s = Slot::Other;
    std::string_view key = m.Key(doc);
    int at = static_cast<int>(p.members.size());
    if (jsonscan::KeyIs(key, "versions")) {
      s = Slot::Versions;
      p.versionsAt = at;
    } else if (jsonscan::KeyIs(key, "time")) {
      s = Slot::Time;
      p.timeAt = at;
    } else if (jsonscan::KeyIs(key, "dist-tags")) {
      s = Slot::Tags;
      p.tagsAt = at;
    }
    p.members.push_back(m);
    p.slots.push_back(s);
    return base::Ok();
  });
  // A scan failure returns only the error and no partial index.
  if (!st) return base::Fail(st.error());
  return p;
}

// The decoded text of a raw JSON string value, or none.
std::optional<std::string> stringValue(std::string_view raw) {
  // Values that are not strings, such as numbers or objects, are rejected before decoding; a
  // quoted value is decoded with the same routine used for member keys.
  if (raw.size() < 2 || raw[0] != '"') return std::nullopt;
  auto s = jsonscan::Key(raw);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// "time" and "dist-tags" decoded as generic values; none when the value
// does not decode or is not an object, and then it is copied raw.
std::optional<bj::object> decodeObject(std::string_view raw) {
  auto v = base::json::DecodeValue(raw);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

// The text of a table entry when it is a string.
std::optional<std::string_view> entryString(const bj::object& table, std::string_view key) {
  // A missing entry and a non-string entry both give none, so callers treat them alike.
  const bj::value* v = table.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

// Strict semantic versions without a pre-release: three numbers without
// leading zeros, optional build metadata.
struct stableVersion {
  std::string_view major, minor, patch;
};

// "0" is accepted; "01" and "" are rejected, as is any non-digit.
bool numericPart(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Build metadata is cut off and checked first, then three numeric parts are read. A pre-release
// fails because "3-beta" is not numeric. "1.10.0+build.5" gives major "1", minor "10", patch "0".
std::optional<stableVersion> parseStable(std::string_view v) {
  if (size_t plus = v.find('+'); plus != std::string_view::npos) {
    std::string_view build = v.substr(plus + 1);
    v = v.substr(0, plus);
    if (build.empty()) return std::nullopt;
    // The bound is <= so that a trailing dot yields one last empty identifier and the version is
    // rejected: for "+a.", after "a", i equals size and id is empty.
    for (size_t i = 0; i <= build.size();) {
      size_t dot = build.find('.', i);
      if (dot == std::string_view::npos) dot = build.size();
      std::string_view id = build.substr(i, dot - i);
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
          })) {
        return std::nullopt;
      }
      i = dot + 1;
    }
  }
  stableVersion out;
  std::string_view* parts[] = {&out.major, &out.minor, &out.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = i < 2 ? v.find('.') : v.size();
    if (dot == std::string_view::npos) return std::nullopt;
    *parts[i] = v.substr(0, dot);
    if (!numericPart(*parts[i])) return std::nullopt;
    v.remove_prefix(i < 2 ? dot + 1 : dot);
  }
  return out;
}

// Expects digit strings without leading zeros, so the shorter one is smaller: "9" is less than
// "10". Equal lengths compare by text.
int cmpNumber(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Holds the state of one rewrite. name_ and opts_ are references the caller must keep alive, so a
// transformer is built per call.
class transformer {
 public:
  transformer(std::string_view name, const RewriteOptions& opts) : name_(name), opts_(opts) {}

  base::Result<Rewritten> rewriteMetadataWithLocal(std::string_view doc);
  // Writes one version object with its links re-pointed; true when the
  // tarball link was rewritten.
  bool writeNPMVersion(std::string& out, std::string_view version, std::string_view raw) const;

 private:
  void applyCooldownFiltering();
  void updateDistTagsLatest();
  std::string findNewestVersion() const;
  void applyDenylistFiltering();
  std::string newestStableNPMVersion() const;
  bool isLocal(std::string_view version) const;
  base::Status write(const npmPackument& p, std::string& out) const;
  base::Status writeNPMVersions(std::string& out, std::string_view raw) const;

  std::string_view name_;
  const RewriteOptions& opts_;
  // Decoded upstream version keys still kept. The filters erase from it, and writeNPMVersions
  // emits only members whose key is in it.
  std::unordered_set<std::string> versions_;
  // None when "time" is absent, undecodable or not an object; its raw bytes are then written
  // unchanged.
  std::optional<bj::object> time_;
  // Size at decode time, compared in write to tell whether any entry was erased.
  size_t timeCount_ = 0;
  // tagsBefore_ is a copy taken before filtering, so write re-encodes the tags only when a filter
  // changed them.
  std::optional<bj::object> tags_, tagsBefore_;
};

bool transformer::isLocal(std::string_view version) const {
  return std::any_of(opts_.Local.begin(), opts_.Local.end(),
                     [&](const LocalVersion& l) { return l.Version == version; });
}

// Index the document, collect the version keys, decode "time" and "dist-tags", filter, then write.
// Any error returns no document.
base::Result<Rewritten> transformer::rewriteMetadataWithLocal(std::string_view doc) {
  auto indexed = indexNPMPackument(doc);
  if (!indexed) return base::Fail(indexed.error());
  const npmPackument& p = *indexed;

  std::string_view versionsRaw = p.versionsAt >= 0 ? p.value(p.versionsAt) : std::string_view();
  // A missing "versions", or a value that is not an object, sends the document down the
  // single-version path.
  if (versionsRaw.empty() || versionsRaw[0] != '{') {
    // A version document, or a packument without versions (unpublished).
    auto version = jsonscan::LookupString(doc, {"version"});
    if (!version) return base::Fail(version.error());
    if (!*version) {
      // A packument without versions cannot be checked against a denylist, so it fails instead of
      // passing through unchanged.
      if (!opts_.DeniedVersions.empty()) return base::Fail(errNoVersionsObject);
      return Rewritten{std::string(doc), {}};
    }
    if (opts_.DeniedVersions.contains(**version)) return base::Fail(ErrVersionBlocked);
    Rewritten r;
    // The extra eighth is headroom for proxy links that may be longer than upstream's.
    r.Document.reserve(doc.size() + doc.size() / 8);
    if (writeNPMVersion(r.Document, **version, doc) && opts_.OnTarballsRewritten) opts_.OnTarballsRewritten(1);
    r.Kept.push_back(std::move(**version));
    return r;
  }

  auto st = jsonscan::EachMember(versionsRaw, [&](const Member& m) -> base::Status {
    auto key = jsonscan::Key(m.Key(versionsRaw));
    if (!key) return base::Fail(key.error());
    versions_.insert(std::move(*key));
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());

  if (p.timeAt >= 0) {
    time_ = decodeObject(p.value(p.timeAt));
    if (time_) timeCount_ = time_->size();
  }
  if (p.tagsAt >= 0) {
    tags_ = decodeObject(p.value(p.tagsAt));
    tagsBefore_ = tags_;
  }

  // Cooldown runs first: its "latest" repick relies on publish times, and the denylist then strips
  // tags and may repick "latest" again by version number.
  applyCooldownFiltering();
  applyDenylistFiltering();
  // Pushed versions are removed so their upstream copies are dropped; their entries and times come
  // from opts_.Local instead.
  for (const LocalVersion& l : opts_.Local) versions_.erase(l.Version);

  Rewritten r;
  // With a sink, two pieces are reserved because a flush happens only after the buffer has reached
  // kSinkPiece.
  r.Document.reserve(opts_.Sink ? 2 * kSinkPiece : doc.size() + doc.size() / 8);
  if (auto w = write(p, r.Document); !w) return base::Fail(w.error());
  // Whatever is left after write is the last piece; Document is then emptied.
  if (opts_.Sink) {
    if (auto st = opts_.Sink(r.Document); !st) return base::Fail(st.error());
    r.Document = std::string();
  }
  r.Kept.assign(versions_.begin(), versions_.end());
  for (const LocalVersion& l : opts_.Local) r.Kept.push_back(l.Version);
  return r;
}

void transformer::applyCooldownFiltering() {
  // Nothing is withheld without a policy, with a disabled policy, or without a decoded "time"
  // object.
  if (opts_.Cooldown == nullptr || !opts_.Cooldown->Enabled() || !time_) return;
  // The cooldown key is the package's purl with no version.
  const std::string key = purl::MakePURLString("npm", name_, "");
  std::vector<std::string> withheld;
  for (const std::string& v : versions_) {
    auto published = entryString(*time_, v);
    // A version whose time entry is missing, not a string, or not RFC 3339 is kept.
    if (!published) continue;
    auto t = base::ParseRFC3339(*published);
    if (!t) continue;
    if (opts_.Cooldown->Evaluate("npm", key, *t, opts_.Now).Allowed) continue;
    if (opts_.OnCooldownFiltered) opts_.OnCooldownFiltered(v, *published);
    withheld.push_back(v);
  }
  // Withheld versions are erased after the walk, since erasing from versions_ inside its own
  // range-for would invalidate the iterator.
  for (const std::string& v : withheld) {
    versions_.erase(v);
    time_->erase(v);
  }
  updateDistTagsLatest();
}

void transformer::updateDistTagsLatest() {
  if (!tags_) return;
  auto latest = entryString(*tags_, "latest");
  // "latest" is left alone when it is absent, not a string, or still kept.
  if (!latest || versions_.contains(std::string(*latest))) return;
  std::string newest = findNewestVersion();
  // When no kept version has a usable time, "latest" keeps naming the withheld version.
  if (!newest.empty()) (*tags_)["latest"] = newest;
}

// Picks by publish time, and a tie goes to the greater text: "1.0.1" and "1.0.2" at the same
// instant give "1.0.2". Precondition: time_ is set, which the cooldown path checked. Returns empty
// when nothing qualifies.
std::string transformer::findNewestVersion() const {
  std::optional<versionTime> best;
  for (const std::string& v : versions_) {
    auto published = entryString(*time_, v);
    if (!published) continue;
    auto t = base::ParseRFC3339(*published);
    if (!t) continue;
    // Equal times go to the greater version text, so the answer does not
    // depend on the order the set is walked in.
    if (!best || *t > best->t || (*t == best->t && v > best->version)) best = versionTime{v, *t};
  }
  return best ? std::string(best->version) : std::string();
}

void transformer::applyDenylistFiltering() {
  if (opts_.DeniedVersions.empty()) return;
  // Denied versions are erased from both the set and "time". Tags naming them are collected first
  // and erased after the walk over tags_.
  for (const std::string& v : opts_.DeniedVersions) {
    versions_.erase(v);
    if (time_) time_->erase(v);
  }
  if (!tags_) return;
  std::vector<std::string> named;
  for (const auto& tag : *tags_) {
    if (tag.value().is_string() && opts_.DeniedVersions.contains(std::string_view(tag.value().get_string()))) {
      named.emplace_back(tag.key());
    }
  }
  for (const std::string& tag : named) tags_->erase(tag);
  // Only when "latest" itself was dropped is it repicked, by version number and not by time; with
  // no stable version left, it stays absent.
  if (std::find(named.begin(), named.end(), "latest") != named.end()) {
    std::string stable = newestStableNPMVersion();
    if (!stable.empty()) (*tags_)["latest"] = stable;
  }
}

// Compares major, minor and patch numerically. Triples that are equal differ only in build
// metadata, and then the greater text wins. For "1.9.0" against "1.10.0", minor "10" is longer, so
// "1.10.0" wins.
std::string transformer::newestStableNPMVersion() const {
  // best points at an element of versions_, which is not changed during the loop.
  const std::string* best = nullptr;
  stableVersion bestV;
  for (const std::string& v : versions_) {
    auto sv = parseStable(v);
    if (!sv) continue;
    int c = 1;
    if (best != nullptr) {
      c = cmpNumber(sv->major, bestV.major);
      if (c == 0) c = cmpNumber(sv->minor, bestV.minor);
      if (c == 0) c = cmpNumber(sv->patch, bestV.patch);
      if (c == 0) c = v > *best ? 1 : -1;
    }
    if (c > 0) {
      best = &v;
      bestV = *sv;
    }
  }
  return best != nullptr ? *best : std::string();
}

// Members are written in upstream order with their raw key text. Only the three decoded slots may
// differ from the source bytes.
base::Status transformer::write(const npmPackument& p, std::string& out) const {
  out.push_back('{');
  bool first = true;
  for (size_t i = 0; i < p.members.size(); ++i) {
    const Member& m = p.members[i];
    const int at = static_cast<int>(i);
    const Slot slot = p.slots[i];
    if ((slot == Slot::Versions && at != p.versionsAt) || (slot == Slot::Time && at != p.timeAt) ||
        (slot == Slot::Tags && at != p.tagsAt)) {
      continue;  // an earlier occurrence of a repeated key
    }
    if (!first) out.push_back(',');
    first = false;
    out.append(m.Key(p.body));
    out.push_back(':');
    std::string_view raw = m.Value(p.body);
    if (slot == Slot::Versions) {
      if (auto st = writeNPMVersions(out, raw); !st) return st;
    } else if (slot == Slot::Time && time_ && (time_->size() != timeCount_ || !opts_.Local.empty())) {
      std::vector<std::pair<std::string_view, std::string_view>> extras;
      for (const LocalVersion& l : opts_.Local) extras.emplace_back(l.Version, l.PublishedAt);
      auto st = jsonscan::WriteFilteredObject(
          out, raw, [&](std::string_view k) { return time_->contains(k) && !isLocal(k); }, extras);
      if (!st) return st;
    } else if (slot == Slot::Tags && tags_ && *tags_ != *tagsBefore_) {
      auto encoded = base::json::EncodeValue(bj::value(*tags_));
      if (!encoded) return base::Fail(encoded.error());
      out.append(*encoded);
    } else {
      out.append(raw);
    }
  }
  out.push_back('}');
  return base::Ok();
}

base::Status transformer::writeNPMVersions(std::string& out, std::string_view raw) const {
  out.push_back('{');
  bool first = true;
  int rewritten = 0;
  auto st = jsonscan::EachMember(raw, [&](const Member& m) -> base::Status {
    auto key = jsonscan::Key(m.Key(raw));
    if (!key) return base::Fail(key.error());
    // Entries that were filtered out, or that a pushed version replaces, are skipped without a
    // separator.
    if (!versions_.contains(*key)) return base::Ok();
    if (!first) out.push_back(',');
    first = false;
    out.append(m.Key(raw));
    out.push_back(':');
    if (writeNPMVersion(out, *key, m.Value(raw))) ++rewritten;
    // The flushed piece holds everything written so far, including the packument text before
    // "versions". Failure of the sink ends the scan with its error.
    if (opts_.Sink && out.size() >= kSinkPiece) {
      if (auto st = opts_.Sink(out); !st) return st;
      out.clear();
    }
    return base::Ok();
  });
  if (!st) return st;
  // The count is reported once per document, after all entries are written.
  if (rewritten > 0 && opts_.OnTarballsRewritten) opts_.OnTarballsRewritten(rewritten);
  // Pushed versions follow the upstream entries in opts_.Local order; Entry is appended as raw
  // JSON.
  for (const LocalVersion& l : opts_.Local) {
    if (!first) out.push_back(',');
    first = false;
    base::AppendJSONString(out, l.Version);
    out.push_back(':');
    out.append(l.Entry);
  }
  out.push_back('}');
  return base::Ok();
}

// The member named key of an object when its value is a JSON string:
// (the value's range relative to obj, the decoded text).
std::optional<std::pair<Member, std::string>> stringMember(std::string_view obj, std::string_view key) {
  auto m = jsonscan::FindMember(obj, key);
  // Gives none both when the lookup fails and when the key is absent.
  if (!m || !*m) return std::nullopt;
  auto s = stringValue((*m)->Value(obj));
  if (!s) return std::nullopt;
  return std::pair{**m, std::move(*s)};
}

// Finds "dist" and plans up to two edits: "tarball" and "attestations.url". Offsets found inside
// nested values are moved into raw's coordinates by adding the enclosing value's start, and
// everything between edits is copied byte for byte.
bool transformer::writeNPMVersion(std::string& out, std::string_view version, std::string_view raw) const {
  auto dist = jsonscan::FindMember(raw, "dist");
  // Without a "dist" member, or when its lookup fails, the object is copied unchanged and reported
  // as not rewritten.
  if (!dist || !*dist) {
    out.append(raw);
    return false;
  }
  const size_t distAt = (*dist)->ValStart;
  std::string_view distRaw = (*dist)->Value(raw);
  urlEdit edits[2];
  int n = 0;
  bool tarball = false;
  if (auto t = stringMember(distRaw, "tarball")) {
    edits[n++] = {distAt + t->first.ValStart, distAt + t->first.ValEnd,
                  TarballURL(opts_.ProxyURL, name_, version, t->second)};
    tarball = true;
  }
  if (auto att = jsonscan::FindMember(distRaw, "attestations"); att && *att) {
    std::string_view attRaw = (*att)->Value(distRaw);
    if (auto u = stringMember(attRaw, "url")) {
      const size_t base = distAt + (*att)->ValStart;
      edits[n++] = {base + u->first.ValStart, base + u->first.ValEnd, AttestationsURL(opts_.ProxyURL, name_, version)};
    }
  }
  // The copy loop only moves forward, so the edits are put in ascending order. With the tarball at
  // 120–160 and the url at 300–340, it copies 0–120, the new link, 160–300, the new link, then 340
  // to the end.
  if (n == 2 && edits[1].start < edits[0].start) std::swap(edits[0], edits[1]);
  size_t copied = 0;
  for (int i = 0; i < n; ++i) {
    out.append(raw.substr(copied, edits[i].start - copied));
    base::AppendJSONString(out, edits[i].replacement);
    copied = edits[i].end;
  }
  out.append(raw.substr(copied));
  return tarball;
}

// "@scope/pkg" gives "pkg"; a name without a slash is returned as is.
std::string_view unscoped(std::string_view name) {
  size_t slash = name.find('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

base::Result<Rewritten> Rewrite(std::string_view name, std::string_view doc, const RewriteOptions& opts) {
  return transformer(name, opts).rewriteMetadataWithLocal(doc);
}

base::Result<std::string> Version(std::string_view name, std::string_view versionOrTag, std::string_view packument,
                                  const RewriteOptions& opts) {
  auto rewritten = Rewrite(name, packument, opts);
  if (!rewritten) return base::Fail(rewritten.error());
  const std::string& doc = rewritten->Document;
  // The tag is looked up in the rewritten document, so a "latest" that a filter re-pointed
  // resolves to its new target.
  auto tagged = jsonscan::LookupString(doc, {"dist-tags", versionOrTag});
  if (!tagged) return base::Fail(tagged.error());
  std::string version = *tagged ? std::move(**tagged) : std::string(versionOrTag);
  // A directly named denied version is gone from the rewrite; this check reports it as blocked
  // instead of missing.
  if (opts.DeniedVersions.contains(version)) return base::Fail(ErrVersionBlocked);
  // An empty result means the version is absent.
  auto raw = jsonscan::Lookup(doc, {"versions", version});
  if (!raw) return base::Fail(raw.error());
  if (raw->empty()) return base::Fail(ErrVersionMissing);
  std::string out;
  out.reserve(raw->size() + raw->size() / 8);
  transformer(name, opts).writeNPMVersion(out, version, *raw);
  return out;
}

// Returns false when the top-level scan fails, even if both keys were already seen.
bool Abbreviated(std::string_view doc) {
  bool modified = false, time = false;
  auto st = jsonscan::EachMember(doc, [&](const Member& m) -> base::Status {
    std::string_view key = m.Key(doc);
    modified = modified || jsonscan::KeyIs(key, "modified");
    time = time || jsonscan::KeyIs(key, "time");
    return base::Ok();
  });
  return st && modified && !time;
}

// Only the last path segment of the upstream link is kept. For "@s/p" 1.0.0, an upstream
// ".../p-1.0.0.tgz" keeps "p-1.0.0.tgz", and ".../other.tgz" becomes "p-1.0.0.tgz". The package
// name is path-escaped into the link.
std::string TarballURL(std::string_view proxyURL, std::string_view name, std::string_view version,
                       std::string_view upstreamTarball) {
  std::string_view file = upstreamTarball;
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file = file.substr(slash + 1);
  std::string fileName(file);
  if (VersionFromFilename(name, file) != version) fileName = fmt::format("{}-{}.tgz", unscoped(name), version);
  return fmt::format("{}/npm/{}/-/{}", proxyURL, base::PathEscape(name), fileName);
}

// Both the name and the version are path-escaped, so a scoped name's slash does not add a path
// segment.
std::string AttestationsURL(std::string_view proxyURL, std::string_view name, std::string_view version) {
  return fmt::format("{}/npm/-/npm/v1/attestations/{}@{}", proxyURL, base::PathEscape(name),
                     base::PathEscape(version));
}

// "p-1.2.3.tgz" for "@s/p" gives "1.2.3". A file name without the ".tgz" suffix or the "p-" prefix
// gives empty.
std::string VersionFromFilename(std::string_view name, std::string_view filename) {
  if (!base::CutSuffix(filename, ".tgz")) return {};
  std::string prefix = fmt::format("{}-", unscoped(name));
  if (!base::CutPrefix(filename, prefix)) return {};
  return std::string(filename);
}

}  // namespace tarnwick::npm
