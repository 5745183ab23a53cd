#include "handlers/nuget/registration.h"

#include <algorithm>

#include "base/splice.h"
#include "base/text.h"

namespace tarnwick::handler::nuget {

using Value = Document::Value;

std::string nugetVersionKey(std::string_view version) {
  return base::ToLower(version.substr(0, version.find('+')));
}

namespace {

// The last member of an object with this key, or None; repeated tells
// whether there was more than one.
Value lastMember(const Document& d, Value object, std::string_view key, bool* repeated = nullptr) {
  Value got = Document::None;
  if (!d.IsObject(object)) return got;
  for (Value c = object + 1; c < d.Next(object); c = d.Next(c)) {
    if (d.Key(c) != key) continue;
    if (repeated != nullptr && got != Document::None) *repeated = true;
    got = c;
  }
  return got;
}

size_t startOf(const Document& d, Value v) { return d.Raw(v).data() - d.Text().data(); }
size_t endOf(const Document& d, Value v) { return startOf(d, v) + d.Raw(v).size(); }

bool linkKey(std::string_view key) {
  return key == "@id" || key == "parent" || key == "registration" || key == "packageContent";
}

// A node's "items" list: the fetched page's for a page of the index that
// was inlined, otherwise its own "items" member when that is a list.
struct itemsList {
  const Document* doc = nullptr;
  Value list = Document::None;
  // The node's own "items" member, whatever its value; None when missing.
  Value member = Document::None;
  bool repeated = false;
};

itemsList itemsOf(const registration& r, const Document& d, Value node) {
  itemsList got;
  got.member = lastMember(d, node, "items", &got.repeated);
  if (&d == &r.main.doc) {
    auto it = std::lower_bound(r.pages.begin(), r.pages.end(), node,
                               [](const registration::page& p, Value v) { return p.at < v; });
    if (it != r.pages.end() && it->at == node) {
      got.doc = &it->doc.doc;
      got.list = it->items;
      return got;
    }
  }
  if (got.member != Document::None && d.IsArray(got.member)) {
    got.doc = &d;
    got.list = got.member;
  }
  return got;
}

// Refuses a leaf whose verdict could be read two ways: the members the
// cooldown judges by, or the version it withholds, given twice.
base::Status checkLeaf(const Document& d, Value leaf) {
  bool repeated = false;
  (void)lastMember(d, leaf, "catalogEntry", &repeated);
  const Value entry = nugetCatalogEntry(d, leaf);
  for (std::string_view key : {"published", "version", "id"}) (void)lastMember(d, entry, key, &repeated);
  if (entry != leaf) {
    for (std::string_view key : {"published", "version", "id"}) (void)lastMember(d, leaf, key, &repeated);
  }
  if (repeated) return base::Fail(errNuGetRepeatedMember);
  return base::Ok();
}

// The "version" of a node's catalog entry as written, or null.
std::string_view rawVersion(const Document& d, Value node) {
  const Value v = lastMember(d, nugetCatalogEntry(d, node), "version");
  return v != Document::None && d.IsString(v) ? d.Raw(v) : std::string_view("null");
}

// Judges a registration first, then writes it: a node's "count", "lower"
// and "upper" may come before its items, so every verdict is known before
// the first byte is written. Both passes visit nodes in the same order,
// the second taking the first's decisions one by one.
class registrationWriter {
 public:
  registrationWriter(const registration& r, const leafPredicate* allowed, const linkRewriter& links)
      : r_(r), allowed_(allowed), links_(links) {}

  base::Result<writtenRegistration> run() {
    const Document& d = r_.main.doc;
    if (!d.IsObject(Document::Root)) return base::Fail(jsonscan::errInvalidJSON);
    writtenRegistration got;
    if (allowed_ != nullptr) {
      const bool hasItems = lastMember(d, Document::Root, "items") != Document::None;
      const bool left = judge(d, Document::Root);
      if (err_) return base::Fail(err_);
      got.withheldLeaf = !left && !hasItems;
      if (got.withheldLeaf) return got;
    }
    src_ = d.Text();
    pos_ = 0;
    if (allowed_ != nullptr) {
      node(d, Document::Root);
    } else {
      links(d, Document::Root);
    }
    copyTo(src_.size());
    out_.Add('\n');
    got.text = out_.Write();
    return got;
  }

  // The blocked versions of every judged leaf, by key.
  static base::Status blocked(const registration& r, const leafPredicate& allowed, std::set<std::string>& into) {
    static const linkRewriter unused("", "");
    registrationWriter w(r, &allowed, unused);
    w.blocked_ = &into;
    w.judge(r.main.doc, Document::Root);
    if (w.err_) return base::Fail(w.err_);
    return base::Ok();
  }

 private:
  struct decision {
    size_t kept = 0;   // items kept
    size_t flags = 0;  // where its items' verdicts start in kept_
    size_t after = 0;  // the first decision past the node's own and those below it
    std::string_view lower, upper;
    bool hasCount = false, hasLower = false, hasUpper = false;
  };

  // ---- the verdicts ----

  // Whether anything of the node is left.
  bool judge(const Document& d, Value node) {
    const itemsList items = itemsOf(r_, d, node);
    if (items.repeated) err_ = errNuGetRepeatedMember;
    if (blocked_ != nullptr) noteBlocked(d, node);
    if (items.list == Document::None) {
      if (auto st = checkLeaf(d, node); !st) err_ = st.error();
      return err_ ? false : (*allowed_)(d, node);
    }
    const size_t at = decisions_.size();
    decisions_.push_back({});
    decision dc;
    const Document& id = *items.doc;
    // The items' verdicts lie together, before those of the nodes below.
    size_t n = 0;
    for (Value e = items.list + 1; e < id.Next(items.list); e = id.Next(e)) ++n;
    dc.flags = kept_.size();
    kept_.resize(kept_.size() + n);
    Value first = Document::None, last = Document::None;
    size_t i = dc.flags;
    for (Value e = items.list + 1; e < id.Next(items.list); e = id.Next(e), ++i) {
      const bool keep = id.IsObject(e) && judge(id, e);
      kept_[i] = keep;
      if (!keep) continue;
      if (first == Document::None) first = e;
      last = e;
      ++dc.kept;
    }
    bool repeated = false;
    dc.hasCount = lastMember(d, node, "count", &repeated) != Document::None;
    dc.hasLower = lastMember(d, node, "lower", &repeated) != Document::None;
    dc.hasUpper = lastMember(d, node, "upper", &repeated) != Document::None;
    if (dc.kept > 0) {
      dc.lower = rawVersion(id, first);
      dc.upper = rawVersion(id, last);
    }
    dc.after = decisions_.size();
    decisions_[at] = dc;
    return dc.kept > 0;
  }

  void noteBlocked(const Document& d, Value node) {
    const Value v = lastMember(d, nugetCatalogEntry(d, node), "version");
    if (v == Document::None || !d.IsString(v) || (*allowed_)(d, node)) return;
    if (auto text = jsonscan::StringValue(d.Raw(v))) blocked_->insert(nugetVersionKey(*text));
  }

  // ---- the writing ----

  // The output follows src_ up to pos_; these move it along.
  void copyTo(size_t pos) {
    out_.Keep(src_.substr(pos_, pos - pos_));
    pos_ = pos;
  }
  void replace(size_t from, size_t to, std::string_view text) {
    copyTo(from);
    out_.Add(text);
    pos_ = to;
  }
  void cut(size_t from, size_t to) {
    copyTo(from);
    pos_ = to;
  }

  // Re-points the links anywhere below v.
  void links(const Document& d, Value v) {
    const bool object = d.IsObject(v);
    for (Value c = v + 1; c < d.Next(v); c = d.Next(c)) {
      if (d.IsString(c)) {
        if (object && linkKey(d.Key(c))) link(d, c);
      } else if (d.IsObject(c) || d.IsArray(c)) {
        links(d, c);
      }
    }
  }

  void link(const Document& d, Value v) {
    const std::string_view raw = d.Raw(v);
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    const size_t start = startOf(d, v);
    switch (links_.fate(inner)) {
      case linkRewriter::linkFate::keep:
        return;
      case linkRewriter::linkFate::swap:
        // The proxy's prefix lives as long as the rewriter: kept, not copied.
        copyTo(start + 1);
        out_.Keep(links_.proxyPrefix());
        pos_ = start + 1 + links_.upstreamPrefix().size();
        return;
      case linkRewriter::linkFate::full:
        break;
    }
    auto text = jsonscan::StringValue(raw);
    if (!text) return;
    const std::string link = links_.nugetProxyLink(*text);
    if (link == *text) return;
    copyTo(start);
    out_.AddWith([&](std::string& s) { base::AppendJSONString(s, link, false); });
    pos_ = start + raw.size();
  }

  // Writes a node reached through an "items" list (or the top one): its
  // items pruned, its counts and bounds mended, its links re-pointed.
  void node(const Document& d, Value v) {
    const itemsList items = itemsOf(r_, d, v);
    if (items.list == Document::None) return links(d, v);
    const decision dc = decisions_[next_++];
    const bool inlined = items.doc != &d;
    for (Value c = v + 1; c < d.Next(v); c = d.Next(c)) {
      const std::string_view key = d.Key(c);
      if (c == items.member) {
        if (inlined) {
          copyTo(startOf(d, c));
          pos_ = endOf(d, c);
          inlineItems(items, dc);
        } else {
          itemList(d, c, dc);
        }
      } else if (key == "count") {
        replace(startOf(d, c), endOf(d, c), std::to_string(dc.kept));
      } else if ((key == "lower" || key == "upper") && dc.hasLower && dc.kept > 0) {
        replace(startOf(d, c), endOf(d, c), key == "lower" ? dc.lower : dc.upper);
      } else if (d.IsString(c)) {
        if (linkKey(key)) link(d, c);
      } else if (d.IsObject(c) || d.IsArray(c)) {
        links(d, c);
      }
    }
    // Members the node lacks go before its closing brace.
    const size_t close = endOf(d, v) - 1;
    copyTo(close);
    if (!dc.hasCount) out_.Add(",\"count\":" + std::to_string(dc.kept));
    if (dc.hasLower && !dc.hasUpper && dc.kept > 0) {
      out_.Add(",\"upper\":");
      out_.Add(dc.upper);
    }
    if (inlined && items.member == Document::None) {
      out_.Add(",\"items\":");
      inlineItems(items, dc);
    }
  }

  // Writes a fetched page's items where the output stands, then goes on
  // in the text it came from.
  void inlineItems(const itemsList& items, const decision& dc) {
    const std::string_view src = src_;
    const size_t pos = pos_;
    src_ = items.doc->Text();
    pos_ = startOf(*items.doc, items.list);
    itemList(*items.doc, items.list, dc);
    copyTo(endOf(*items.doc, items.list));
    src_ = src;
    pos_ = pos;
  }

  // Writes an items list, each withheld run of items cut with the commas
  // that separate it from what is kept.
  void itemList(const Document& d, Value list, const decision& dc) {
    size_t i = dc.flags;
    size_t keptEnd = 0;  // where the last kept item ends; 0 before the first
    Value runStart = Document::None, runEnd = Document::None;
    auto endRun = [&](Value next) {
      if (runStart == Document::None) return;
      if (keptEnd != 0) {
        cut(keptEnd, endOf(d, runEnd));
      } else if (next != Document::None) {
        cut(startOf(d, runStart), startOf(d, next));
      } else {
        cut(startOf(d, runStart), endOf(d, runEnd));
      }
      runStart = Document::None;
    };
    for (Value e = list + 1; e < d.Next(list); e = d.Next(e), ++i) {
      if (!kept_[i]) {
        // The decisions below a withheld node are never taken.
        if (d.IsObject(e) && itemsOf(r_, d, e).list != Document::None) next_ = decisions_[next_].after;
        if (runStart == Document::None) runStart = e;
        runEnd = e;
        continue;
      }
      endRun(e);
      node(d, e);
      keptEnd = endOf(d, e);
    }
    endRun(Document::None);
  }

  const registration& r_;
  const leafPredicate* allowed_;
  const linkRewriter& links_;
  std::set<std::string>* blocked_ = nullptr;
  base::Error err_;
  std::vector<decision> decisions_;
  std::vector<bool> kept_;
  size_t next_ = 0;
  base::Splice out_;
  std::string_view src_;
  size_t pos_ = 0;
};

}  // namespace

Value nugetMember(const Document& d, Value object, std::string_view key) { return lastMember(d, object, key); }

Value nugetCatalogEntry(const Document& d, Value node) {
  const Value e = lastMember(d, node, "catalogEntry");
  return e != Document::None && d.IsObject(e) ? e : node;
}

std::optional<std::string> nugetMemberText(const Document& d, Value object, std::string_view key) {
  const Value v = lastMember(d, object, key);
  if (v == Document::None || !d.IsString(v)) return std::nullopt;
  return jsonscan::StringValue(d.Raw(v));
}

base::Status collectNuGetBlockedVersions(const registration& r, const leafPredicate& allowed,
                                         std::set<std::string>& blocked) {
  if (!r.main.doc.IsObject(Document::Root)) return base::Fail(jsonscan::errInvalidJSON);
  return registrationWriter::blocked(r, allowed, blocked);
}

base::Result<writtenRegistration> writeNuGetRegistration(const registration& r, const leafPredicate* allowed,
                                                         const linkRewriter& links) {
  return registrationWriter(r, allowed, links).run();
}

namespace {

// Bytes a URL path or fragment keeps as they are when parsed and printed
// again.
bool plainURLByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

bool plainURLText(std::string_view s) { return std::all_of(s.begin(), s.end(), plainURLByte); }

bool proxiedPath(std::string_view path) {
  for (std::string_view prefix : kNuGetLinkPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

linkRewriter::linkRewriter(std::string_view upstreamURL, std::string proxyURL) : proxyURL_(std::move(proxyURL)) {
  auto u = base::ParseURL(upstreamURL);
  if (!u) return;
  upstream_ = std::move(*u);
  upstreamParsed_ = true;
  // The shortcut is taken only where the full rewrite is seen to agree
  // with it, for every link prefix, with and without a fragment; and only
  // for an upstream written the same inside a JSON string as outside.
  if (upstream_.String() != upstreamURL || !upstream_.RawQuery.empty() || upstream_.ForceQuery ||
      !upstream_.Fragment.empty() || upstreamURL.find_first_of("\"\\") != std::string_view::npos) {
    return;
  }
  std::string to;
  for (std::string_view prefix : kNuGetLinkPrefixes) {
    for (std::string_view probe : {"/x.json", "/x.json#a/b"}) {
      const std::string tail = std::string(prefix) + std::string(probe);
      const std::string got = slowProxyLink(std::string(upstreamURL) + tail);
      if (!got.ends_with(tail)) return;
      const std::string head = got.substr(0, got.size() - tail.size());
      if (!to.empty() && head != to) return;
      to = head;
    }
  }
  fastFrom_ = upstreamURL;
  fastTo_ = std::move(to);
  base::AppendJSONString(fastToJSON_, fastTo_, false);
  fastToJSON_ = fastToJSON_.substr(1, fastToJSON_.size() - 2);
}

linkRewriter::linkFate linkRewriter::fate(std::string_view link) const {
  if (fastFrom_.empty() || !link.starts_with(fastFrom_)) return linkFate::full;
  std::string_view path = link.substr(fastFrom_.size());
  std::string_view fragment;
  if (const size_t hash = path.find('#'); hash != std::string_view::npos) {
    fragment = path.substr(hash + 1);
    path = path.substr(0, hash);
  }
  // An empty fragment is dropped by a full rewrite, so it takes that way.
  const bool plain = (path.empty() || path[0] == '/') && plainURLText(path) &&
                     (fragment.data() == nullptr || (!fragment.empty() && plainURLText(fragment)));
  if (!plain) return linkFate::full;
  return proxiedPath(path) ? linkFate::swap : linkFate::keep;
}

std::string linkRewriter::nugetProxyLink(std::string_view link) const {
  switch (fate(link)) {
    case linkFate::keep:
      return std::string(link);
    case linkFate::swap: {
      const std::string_view rest = link.substr(fastFrom_.size());
      std::string out;
      out.reserve(fastTo_.size() + rest.size());
      out.append(fastTo_).append(rest);
      return out;
    }
    case linkFate::full:
      break;
  }
  return slowProxyLink(link);
}

std::string linkRewriter::slowProxyLink(std::string_view link) const {
  if (!upstreamParsed_) return std::string(link);
  auto u = base::ParseURL(link);
  if (!u) return std::string(link);
  std::string_view path = u->Path;
  if (u->Host == upstream_.Host && path.starts_with(upstream_.Path)) path.remove_prefix(upstream_.Path.size());
  if (!proxiedPath(path)) return std::string(link);
  auto out = base::ParseURL(proxyURL_ + "/nuget" + std::string(path));
  if (!out) return std::string(link);
  out->RawQuery = u->RawQuery;
  out->ForceQuery = u->ForceQuery;
  out->Fragment = u->Fragment;
  out->RawFragment = u->RawFragment;
  return out->String();
}

}  // namespace tarnwick::handler::nuget
