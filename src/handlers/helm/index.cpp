#include "handlers/helm/index.h"

#include <algorithm>
#include <set>

#include "base/file.h"
#include "base/text.h"
#include "base/url.h"
#include "core/yamlevents/yaml_events.h"

namespace tarnwick::handler {
namespace {

// ---- bytes around the parser's marks ----

// The length of the line break at p (YAML 1.1 counts NEL, LS and PS as
// breaks too), or 0.
size_t breakAt(std::string_view b, size_t p) {
  if (p >= b.size()) return 0;
  const auto c = static_cast<unsigned char>(b[p]);
  if (c == '\n') return 1;
  // A CR LF pair is one break of length 2; a lone CR is a break of its own.
  if (c == '\r') return p + 1 < b.size() && b[p + 1] == '\n' ? 2 : 1;
  if (c == 0xC2 && p + 1 < b.size() && static_cast<unsigned char>(b[p + 1]) == 0x85) return 2;
  if (c == 0xE2 && p + 2 < b.size() && static_cast<unsigned char>(b[p + 1]) == 0x80 &&
      (static_cast<unsigned char>(b[p + 2]) == 0xA8 || static_cast<unsigned char>(b[p + 2]) == 0xA9)) {
    return 3;
  }
  return 0;
}

// The length of a break that ends just before p, or 0.
size_t breakBefore(std::string_view b, size_t p) {
  // The LF of a CR LF pair answers here with length 1, which is enough for lineStart;
  // backOverBlank then takes the CR on its next step.
  if (p >= 1 && (b[p - 1] == '\n' || b[p - 1] == '\r')) return 1;
  // A CR LF two bytes back is already caught by the line above, so a two-byte break found here is
  // the only other two-byte break breakAt knows.
  if (p >= 2 && breakAt(b, p - 2) == 2 && b[p - 2] != '\r') return 2;
  if (p >= 3 && breakAt(b, p - 3) == 3) return 3;
  return 0;
}

// Walks back from p to just after the nearest break, or to 0, so p - lineStart(b, p) is p's column
// in bytes.
size_t lineStart(std::string_view b, size_t p) {
  while (p > 0 && breakBefore(b, p) == 0) --p;
  return p;
}

// The first break at or after p: its position and length (length 0 at the
// end of the text).
std::pair<size_t, size_t> nextBreak(std::string_view b, size_t p) {
  for (; p < b.size(); ++p) {
    if (size_t n = breakAt(b, p)) return {p, n};
  }
  return {b.size(), 0};
}

// Skips spaces, tabs, breaks and comments; with properties, also anchors
// and tags in front of a node.
size_t skipInsignificant(std::string_view b, size_t p, bool properties) {
  while (p < b.size()) {
    const char c = b[p];
    if (c == ' ' || c == '\t') {
      ++p;
    } else if (size_t n = breakAt(b, p)) {
      p += n;
    } else if (c == '#') {
      // A comment runs to the next break but leaves the break itself to the next turn of the loop.
      p = nextBreak(b, p).first;
    } else if (properties && (c == '&' || c == '!')) {
      while (p < b.size() && b[p] != ' ' && b[p] != '\t' && breakAt(b, p) == 0) ++p;
    } else {
      break;
    }
  }
  return p;
}

// Back over trailing blanks and breaks (a block scalar's mark lies after
// the breaks that follow it).
size_t backOverBlank(std::string_view b, size_t p, size_t floor) {
  // floor keeps the walk inside the node: a node made only of blanks comes back as floor, never
  // before it.
  while (p > floor) {
    if (b[p - 1] == ' ' || b[p - 1] == '\t') {
      --p;
    } else if (size_t n = breakBefore(b, p); n != 0 && p - n >= floor) {
      p -= n;
    } else {
      break;
    }
  }
  return p;
}

// ---- the parser ----

// The shared event layer, with its syntax errors said to be the index's.
class eventStream : public yamlevents::EventStream {
 public:
  using EventStream::EventStream;
  // Adds the index context to any syntax error of the shared layer.
  base::Status next() {
    if (auto st = Next(); !st) return base::Fail(base::Wrap(st.error(), "parsing Helm index"));
    return base::Ok();
  }
  const yaml_event_t& ev() const { return Event(); }
  yaml_event_type_t type() const { return Type(); }
  size_t start() { return Start(); }
  size_t end() { return End(); }
  std::string_view scalarView() const { return ScalarView(); }
  std::string scalarText() const { return ScalarText(); }
  const unsigned char* anchor() const { return Anchor(); }
};

// While release_ is set, every event next() pulls, nested ones included, is noted against that
// release.
class indexWalker {
 public:
  indexWalker(std::string_view body, const helmIndexVisitor& visit) : body_(body), s_(body), visit_(visit) {}

  base::Status run() {
    // Offsets below are taken as UTF-8, so a UTF-16 byte-order mark fails at once.
    if (body_.starts_with("\xFF\xFE") || body_.starts_with("\xFE\xFF")) {
      return base::Fail("parsing Helm index: yaml: only UTF-8 is read");
    }
    if (auto st = next(); !st) return st;  // stream start
    if (auto st = next(); !st) return st;
    // Only the first document is read, and its root must be a mapping.
    if (s_.type() != YAML_DOCUMENT_START_EVENT) return base::Fail("helm index must be a mapping");
    if (auto st = next(); !st) return st;
    if (s_.type() != YAML_MAPPING_START_EVENT) return base::Fail("helm index must be a mapping");
    bool found = false;
    for (;;) {
      if (auto st = next(); !st) return st;
      if (s_.type() == YAML_MAPPING_END_EVENT) break;
      // Only the first entries key is walked; a later duplicate falls to skipNode like any other
      // key.
      const bool entries = !found && s_.type() == YAML_SCALAR_EVENT && s_.scalarView() == "entries";
      // A complex key (a mapping or sequence) is consumed whole so the next event is its value.
      if (auto st = skipNode(); !st) return st;
      if (auto st = next(); !st) return st;
      if (entries) {
        found = true;
        if (s_.type() != YAML_MAPPING_START_EVENT) return base::Fail("helm index has no entries mapping");
        if (auto st = walkEntries(); !st) return st;
      } else if (auto st = skipNode(); !st) {
        return st;
      }
    }
    if (!found) return base::Fail("helm index has no entries mapping");
    return base::Ok();
  }

 private:
  // Every event passes here, so an alias anywhere in the document, inside skipped nodes too,
  // reaches the alias callback.
  base::Status next() {
    if (auto st = s_.next(); !st) return st;
    const yaml_event_type_t t = s_.type();
    if (t == YAML_ALIAS_EVENT && visit_.alias) {
      const auto* a = s_.ev().data.alias.anchor;
      if (auto st = visit_.alias(reinterpret_cast<const char*>(a)); !st) return st;
    }
    if (release_) note(*release_);
    return base::Ok();
  }

  // What the current event adds to the release being read.
  void note(helmIndexRelease& r) {
    // Anchors on the release node and on any node inside it are recorded, so the rewriter can tell
    // which names vanish if the release is cut.
    if (const unsigned char* a = s_.anchor()) r.anchors.emplace_back(reinterpret_cast<const char*>(a));
    const yaml_event_type_t t = s_.type();
    const size_t start = s_.start(), end = s_.end();
    // An empty scalar sits just after the "-" or ":" that stands for it;
    // of collection ends only flow ones have a place ("]", "}"), block ends
    // lie at whatever token follows.
    const bool content = t == YAML_SCALAR_EVENT || t == YAML_ALIAS_EVENT ||
                         ((t == YAML_SEQUENCE_END_EVENT || t == YAML_MAPPING_END_EVENT) && end > start);
    // For a release written {digest: x}, the flow mapping end covers the closing brace, so r.end
    // lands after it; a zero-length block end is left out, since its mark sits on whatever token
    // follows.
    if (content) r.end = std::max(r.end, backOverBlank(body_, end, start));
  }

  // Consumes the rest of the node whose first event is current.
  base::Status skipNode() {
    const yaml_event_type_t t = s_.type();
    if (t != YAML_SEQUENCE_START_EVENT && t != YAML_MAPPING_START_EVENT) return base::Ok();
    // depth counts open collections, the current one included; scalars and aliases inside change
    // nothing.
    int depth = 1;
    while (depth > 0) {
      if (auto st = next(); !st) return st;
      const yaml_event_type_t u = s_.type();
      if (u == YAML_SEQUENCE_START_EVENT || u == YAML_MAPPING_START_EVENT) ++depth;
      if (u == YAML_SEQUENCE_END_EVENT || u == YAML_MAPPING_END_EVENT) --depth;
    }
    return base::Ok();
  }

  // The scalar's text (empty for any other node, which is consumed).
  base::Result<std::string> valueText() {
    // Taken before skipNode, which for a collection moves on to later events.
    std::string text = s_.scalarText();
    if (auto st = skipNode(); !st) return base::Fail(st.error());
    return text;
  }

  base::Status walkEntries() {
    for (;;) {
      if (auto st = next(); !st) return st;
      if (s_.type() == YAML_MAPPING_END_EVENT) return base::Ok();
      helmIndexChart chart;
      // keyColumn is the key's byte column from its line start; cutBlock indents an emptied
      // chart's "[]" from it.
      const size_t keyStart = s_.start();
      chart.keyColumn = keyStart - lineStart(body_, keyStart);
      // A non-scalar chart key gives an empty name and is consumed whole.
      auto name = valueText();
      if (!name) return base::Fail(name.error());
      chart.name = std::move(*name);
      if (auto st = next(); !st) return st;
      if (s_.type() != YAML_SEQUENCE_START_EVENT) {
        return base::Fail(base::Errorf("chart {} releases must be a sequence", base::Quote(chart.name)));
      }
      // seqStart is where the sequence event begins, which can be in front of its anchor or tag;
      // both cutters skip those to reach the first dash or the bracket.
      chart.flow = s_.ev().data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
      chart.seqStart = s_.start();
      for (;;) {
        if (auto st = next(); !st) return st;
        if (s_.type() == YAML_SEQUENCE_END_EVENT) break;
        // The release's first event is noted by hand just below, because next() pulled it before
        // release_ was set.
        helmIndexRelease& r = chart.releases.emplace_back();
        r.start = s_.start();
        release_ = &r;
        note(r);
        auto st = readRelease(r);
        // Cleared so events between releases, such as the sequence end, are not noted against this
        // one.
        release_ = nullptr;
        if (!st) return st;
      }
      // A chart reaches the visitor only after all its releases are read, one chart at a time.
      if (visit_.chart) {
        if (auto st = visit_.chart(chart); !st) return st;
      }
    }
  }

  base::Status readRelease(helmIndexRelease& r) {
    // A release that isn't a mapping is skipped and keeps mapping false, which helmReleaseParser
    // rejects.
    if (s_.type() != YAML_MAPPING_START_EVENT) return skipNode();
    r.mapping = true;
    bool version = false;
    for (;;) {
      if (auto st = next(); !st) return st;
      if (s_.type() == YAML_MAPPING_END_EVENT) return base::Ok();
      // Keys are told apart on the parser's own bytes: most are of no
      // interest and need no copy.
      const std::string_view key = s_.scalarView();
      // Each match is taken before skipNode and next() move past the key.
      const bool isDigest = key == "digest", isCreated = key == "created", isVersion = key == "version",
                 isURLs = key == "urls";
      if (auto st = skipNode(); !st) return st;
      if (auto st = next(); !st) return st;
      // Only the first digest, created, version and urls of a release are read; a duplicate key is
      // skipped like an unknown one.
      std::optional<std::string>* slot = nullptr;
      if (isDigest && !r.digest) slot = &r.digest;
      if (isCreated && !r.created) slot = &r.created;
      if (slot != nullptr || (isVersion && !version)) {
        auto text = valueText();
        if (!text) return base::Fail(text.error());
        if (slot != nullptr) {
          *slot = std::move(*text);
        } else {
          version = true;
          r.version = std::move(*text);
        }
      } else if (isURLs && !r.hasURLs) {
        r.hasURLs = true;
        if (auto st = readURLs(r); !st) return st;
      } else if (auto st = skipNode(); !st) {
        return st;
      }
    }
  }

  base::Status readURLs(helmIndexRelease& r) {
    if (s_.type() != YAML_SEQUENCE_START_EVENT) return skipNode();
    r.urlsSequence = true;
    for (;;) {
      if (auto st = next(); !st) return st;
      if (s_.type() == YAML_SEQUENCE_END_EVENT) return base::Ok();
      helmURLScalar& u = r.urls.emplace_back();
      // A non-scalar URL still takes a slot with scalar false, so URL slots line up with parsed
      // downloads and the release is later rejected.
      if (s_.type() != YAML_SCALAR_EVENT) {
        if (auto st = skipNode(); !st) return st;
        continue;
      }
      u.scalar = true;
      u.text = s_.scalarText();
      const size_t start = s_.start(), end = s_.end();
      // Trimmed as in note, so a replacement does not swallow the breaks after a block scalar.
      u.end = backOverBlank(body_, end, start);
      const auto& sc = s_.ev().data.scalar;
      // With an anchor or tag the event starts at those properties; the patch starts after them so
      // they stay in the output, and min keeps start no later than end for an empty scalar.
      u.start = sc.anchor != nullptr || sc.tag != nullptr ? std::min(skipInsignificant(body_, start, true), u.end) : start;
    }
  }

  std::string_view body_;
  eventStream s_;
  // Borrowed: the visitor must outlive the walker.
  const helmIndexVisitor& visit_;
  helmIndexRelease* release_ = nullptr;
};

// Lowercase digits only; normalizeHelmDigest lowercases before calling it.
bool isHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// True when any '/'-separated segment is exactly "..": "a/../b" is, "a..b" is not; i runs one past
// the last slash so the final segment is checked too.
bool hasDotDot(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// ---- the rewrite ----

using patch = helmIndexEdit;

class indexRewriter {
 public:
  indexRewriter(std::string_view body, std::string_view repositoryURL, const helmRewriteHooks& hooks, bool keepEdits)
      : body_(body), releases_(repositoryURL), hooks_(hooks), keepEdits_(keepEdits) {}

  base::Result<helmRewrite> run() {
    helmIndexVisitor visit;
    visit.chart = [this](helmIndexChart& c) { return chart(c); };
    // An alias met after its anchor's release was cut fails here; otherwise its name is kept so a
    // later cut of that anchor fails in chart().
    visit.alias = [this](std::string_view name) -> base::Status {
      if (cutAnchors_.contains(std::string(name))) {
        return base::Fail(base::Errorf("helm index refers to a withheld release through alias {}", base::Quote(name)));
      }
      aliases_.emplace(name);
      return base::Ok();
    };
    if (auto st = walkHelmIndex(body_, visit); !st) return base::Fail(st.error());
    return helmRewrite{write(), std::move(kept_), std::move(edits_)};
  }

 private:
  base::Status chart(helmIndexChart& c) {
    std::vector<patch> patches;
    const size_t n = c.releases.size();
    std::vector<bool> keep(n, false);
    // Releases that don't parse go to the malformed hook and, like those the cooldown hook flags,
    // are withheld.
    for (size_t i = 0; i < n; ++i) {
      const helmIndexRelease& r = c.releases[i];
      auto parsed = releases_.parse(c.name, r);
      if (!parsed) {
        if (hooks_.malformed) hooks_.malformed(c.name, parsed.error());
        continue;
      }
      // A release with no or empty created value has the zero time and is never held back by
      // cooldown.
      if (parsed->created != base::Time{} && hooks_.onCooldown && hooks_.onCooldown(c.name, parsed->created)) continue;
      keep[i] = true;
      kept_.push_back(c.name + "@" + parsed->digest);
      // parse() fails on any URL it can't read, so downloads and r.urls have the same length here.
      for (size_t k = 0; k < r.urls.size(); ++k) {
        const helmChartDownload& d = parsed->downloads[k];
        std::string url;
        if (d.oci) {
          url = hooks_.ociURL ? hooks_.ociURL(d.url) : d.url;
          // An OCI reference the hook leaves unchanged gets no patch, so its original quoting
          // stays.
          if (url == r.urls[k].text) continue;
        } else {
          // Every HTTP(S) URL of a kept release is replaced by the proxy's chart URL, keyed by
          // digest and the URL's file name.
          url = hooks_.chartURL(parsed->digest, d.filename);
        }
        patch p{r.urls[k].start, r.urls[k].end, {}};
        // Written as a quoted JSON string, which YAML reads as a double-quoted scalar.
        base::AppendJSONString(p.text, url, false);
        patches.push_back(std::move(p));
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (keep[i]) continue;
      // Withheld releases' anchors are checked against aliases already seen, then remembered for
      // the alias hook.
      for (const std::string& a : c.releases[i].anchors) {
        if (aliases_.contains(a)) {
          return base::Fail(base::Errorf("helm index refers to a withheld release through alias {}", base::Quote(a)));
        }
        cutAnchors_.insert(a);
      }
    }
    auto st = c.flow ? cutFlow(c, keep, patches) : cutBlock(c, keep, patches);
    if (!st) return st;
    // URL patches and cuts are collected separately, so they are put in document order before
    // splicing.
    std::sort(patches.begin(), patches.end(), [](const patch& a, const patch& b) { return a.start < b.start; });
    for (patch& p : patches) {
      // copied_ carries over from earlier charts, so a patch overlapping one before it, in this
      // chart or an earlier one, fails the rewrite rather than splicing twice.
      if (p.start < copied_ || p.end < p.start) return base::Fail("helm index layout not understood");
      spans_.push_back({p.start, p.end, texts_.size(), p.text.size()});
      texts_.append(p.text);
      // For example, a 40-byte URL replaced by a 70-byte quoted string adds 30, and a 120-byte
      // release cut removes 120.
      grown_ += static_cast<ptrdiff_t>(p.text.size()) - static_cast<ptrdiff_t>(p.end - p.start);
      copied_ = p.end;
      if (keepEdits_) edits_.push_back(std::move(p));
    }
    return base::Ok();
  }

  // The output is written once every edit is known, into a buffer of its
  // exact size advised onto huge pages: growing it as the walk went copied
  // it again, and on this kind of host the first touch of each fresh 4 KiB
  // page of a 20 MB index cost more than the parse itself.
  std::string write() {
    std::string out;
    const size_t size = body_.size() + grown_;
    out.reserve(size);
    base::AdviseHugePages(out.data(), out.capacity());
    size_t from = 0;
    // Spans are in document order; the gaps between them are copied unchanged from body_.
    for (const span& p : spans_) {
      out.append(body_.substr(from, p.start - from));
      out.append(std::string_view(texts_).substr(p.text, p.textLen));
      from = p.end;
    }
    out.append(body_.substr(from));
    return out;
  }

  base::Status cutBlock(const helmIndexChart& c, const std::vector<bool>& keep, std::vector<patch>& patches) {
    size_t boundary = c.seqStart;
    bool first = true, all = true;
    for (size_t i = 0; i < c.releases.size(); ++i) {
      const helmIndexRelease& r = c.releases[i];
      // The first search also skips the sequence's own anchor or tag, which can sit between
      // seqStart and the first dash; later ones start after the previous release's content.
      const size_t dash = skipInsignificant(body_, boundary, i == 0);
      if (dash >= body_.size() || body_[dash] != '-') return base::Fail("helm index layout not understood");
      // An empty release ends at its dash, so the next search starts past it.
      const size_t contentEnd = std::max(r.end, dash + 1);
      boundary = contentEnd;
      if (keep[i]) {
        all = false;
        continue;
      }
      const size_t ls = lineStart(body_, dash);
      // Only a dash preceded by nothing but spaces on its line is cut, since the cut removes whole
      // lines.
      if (body_.substr(ls, dash - ls).find_first_not_of(' ') != std::string_view::npos) {
        return base::Fail("helm index layout not understood");
      }
      auto [br, brLen] = nextBreak(body_, contentEnd);
      // The cut runs from the line start through the break after the release's content, so a
      // comment trailing that line goes too.
      patch p{ls, br + brLen, {}};
      if (first) {
        // Kept in case nothing else is: an emptied chart then reads "[]".
        const size_t dashColumn = dash - ls;
        // When the dashes sit at the key's own column, "[]" goes two past the key so it stays the
        // key's value: key and dash at column 2 give 4 spaces.
        const size_t indent = dashColumn > c.keyColumn ? dashColumn : c.keyColumn + 2;
        emptied_ = std::string(indent, ' ') + "[]" + std::string(body_.substr(br, brLen));
      }
      first = false;
      patches.push_back(std::move(p));
    }
    // With every release cut the key would be left with no value, which YAML reads as null; the
    // first cut instead becomes the "[]" line.
    if (all && !patches.empty()) {
      // The first cut precedes the URL patches of no kept release: there are none.
      auto firstCut = std::min_element(patches.begin(), patches.end(),
                                       [](const patch& a, const patch& b) { return a.start < b.start; });
      firstCut->text = std::move(emptied_);
    }
    return base::Ok();
  }

  base::Status cutFlow(const helmIndexChart& c, const std::vector<bool>& keep, std::vector<patch>& patches) {
    // seqStart may precede an anchor or tag, so properties are skipped to reach the bracket.
    const size_t open = skipInsignificant(body_, c.seqStart, true);
    if (open >= body_.size() || body_[open] != '[') return base::Fail("helm index layout not understood");
    size_t boundary = open + 1;
    constexpr size_t none = std::string_view::npos;
    size_t lastKeptComma = none;
    for (size_t i = 0; i < c.releases.size(); ++i) {
      const helmIndexRelease& r = c.releases[i];
      const size_t start = skipInsignificant(body_, boundary, false);
      // after is the first significant byte past the element, which must be a comma or the closing
      // bracket.
      const size_t after = skipInsignificant(body_, std::max(r.end, start), false);
      if (after >= body_.size() || (body_[after] != ',' && body_[after] != ']')) {
        return base::Fail("helm index layout not understood");
      }
      const size_t comma = body_[after] == ',' ? after : none;
      boundary = comma == none ? after : comma + 1;
      if (keep[i]) {
        lastKeptComma = comma;
        continue;
      }
      if (comma != none) {
        // An element followed by a comma is cut together with it.
        patches.push_back({start, comma + 1, {}});
        continue;
      }
      // The last element goes with the comma in front of it.
      patches.push_back({start, std::max(r.end, start), {}});
      // For [a, b] keeping a, b is cut along with the comma after a, giving [a ]; with nothing
      // kept, [a, b] becomes [ ].
      if (lastKeptComma != none) patches.push_back({lastKeptComma, lastKeptComma + 1, {}});
    }
    return base::Ok();
  }

  std::string_view body_;
  // One parser, built from the repository URL, serves every release of the index.
  const helmReleaseParser releases_;
  const helmRewriteHooks& hooks_;
  const bool keepEdits_;
  // The patches themselves, kept only when keepEdits_ is set.
  std::vector<helmIndexEdit> edits_;
  // The edits in document order, their texts kept one after another.
  struct span {
    size_t start, end, text, textLen;
  };
  std::vector<span> spans_;
  std::string texts_;
  ptrdiff_t grown_ = 0;
  // End of the last spliced patch; each new patch must start at or after it.
  size_t copied_ = 0;
  // name@digest of each kept release, in document order.
  std::vector<std::string> kept_;
  // The "[]" line for the current block chart, taken from its first cut release.
  std::string emptied_;
  // Every alias name met so far.
  std::set<std::string, std::less<>> aliases_;
  // Anchors of every withheld release.
  std::set<std::string, std::less<>> cutAnchors_;
};

}  // namespace

base::Status walkHelmIndex(std::string_view body, const helmIndexVisitor& visit) {
  indexWalker w(body, visit);
  return w.run();
}

std::optional<std::string> normalizeHelmDigest(std::string_view text) {
  std::string d = base::ToLowerASCII(text);
  // Lowercasing comes first, so "SHA256:" and uppercase digits are accepted; what remains must be
  // exactly 64 hex digits.
  if (d.starts_with("sha256:")) d.erase(0, 7);
  if (d.size() != 64 || !isHex(d)) return std::nullopt;
  return d;
}

// A URL is either an OCI reference, kept as written with no file name, or an HTTP(S) URL resolved
// against the index location whose last path segment names the archive.
base::Result<helmChartDownload> parseHelmChartDownload(std::string_view chart, const base::URL& indexLocation,
                                                       const helmURLScalar& node) {
  if (!node.scalar) return base::Fail(base::Errorf("chart {} has invalid URL", base::Quote(chart)));
  auto u = base::ParseURL(node.text);
  if (!u) return base::Fail(base::Errorf("parsing chart {} URL: {}", base::Quote(chart), u.error()));
  if (base::ToLowerASCII(u->Scheme) == "oci") {
    std::string_view path = u->Path;
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    // An OCI reference needs a host and a non-empty path, and may carry no user info, query, bare
    // '?', fragment, '#' or ".." segment.
    if (u->Hostname().empty() || path.empty() || u->User || !u->RawQuery.empty() || u->ForceQuery ||
        !u->Fragment.empty() || node.text.find('#') != std::string::npos || hasDotDot(u->Path)) {
      return base::Fail(base::Errorf("chart {} has invalid OCI reference", base::Quote(chart)));
    }
    return helmChartDownload{node.text, "", true};
  }
  // A relative URL such as charts/a-1.0.tgz resolves beside index.yaml, under the repository URL.
  base::URL resolved = indexLocation.ResolveReference(*u);
  const std::string scheme = base::ToLowerASCII(resolved.Scheme);
  if ((scheme != "http" && scheme != "https") || resolved.Host.empty()) {
    return base::Fail(base::Errorf("chart {} URL must be HTTP(S) or OCI", base::Quote(chart)));
  }
  std::string_view path = resolved.Path;
  while (path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are dropped first, so a path ending in a-1.0.tgz/ still names a-1.0.tgz.
  const size_t slash = path.rfind('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file.empty() || file == "." || !file.ends_with(".tgz")) {
    return base::Fail(base::Errorf("chart {} URL must point to a .tgz file", base::Quote(chart)));
  }
  return helmChartDownload{resolved.String(), std::string(file), false};
}

// The location is the repository URL plus /index.yaml; if it fails to parse, the failure is held
// and reported for each release.
helmReleaseParser::helmReleaseParser(std::string_view repositoryURL)
    : location_(base::ParseURL(std::string(repositoryURL) + "/index.yaml")) {}

base::Result<helmParsedRelease> helmReleaseParser::parse(std::string_view chart,
                                                         const helmIndexRelease& release) const {
  // A release needs a mapping with a digest and a non-empty urls sequence.
  if (!release.mapping || !release.digest || !release.urlsSequence || release.urls.empty()) {
    return base::Fail(base::Errorf("chart {} has no digest or URLs", base::Quote(chart)));
  }
  helmParsedRelease out;
  auto digest = normalizeHelmDigest(*release.digest);
  if (!digest) return base::Fail(base::Errorf("chart {} has invalid digest", base::Quote(chart)));
  out.digest = std::move(*digest);
  // The repository URL's failure is reported only once the digest has passed.
  if (!location_) return base::Fail(base::Errorf("parsing Helm repository URL: {}", location_.error()));
  // An empty created value counts as absent and leaves the zero time.
  if (release.created && !release.created->empty()) {
    auto t = base::ParseRFC3339(*release.created);
    if (!t) return base::Fail(base::Errorf("chart {} has invalid creation time: {}", base::Quote(chart), t.error()));
    out.created = *t;
  }
  // Any URL that fails rejects the whole release.
  for (const helmURLScalar& u : release.urls) {
    auto d = parseHelmChartDownload(chart, *location_, u);
    if (!d) return base::Fail(d.error());
    out.downloads.push_back(std::move(*d));
  }
  return out;
}

base::Result<helmParsedRelease> parseChartRelease(std::string_view chart, std::string_view repositoryURL,
                                                  const helmIndexRelease& release) {
  // Parses the repository URL on every call, where the rewriter builds one parser for the whole
  // index.
  return helmReleaseParser(repositoryURL).parse(chart, release);
}

base::Result<helmRewrite> rewriteHelmIndex(std::string_view body, std::string_view repositoryURL,
                                           const helmRewriteHooks& hooks, bool keepEdits) {
  indexRewriter rw(body, repositoryURL, hooks, keepEdits);
  return rw.run();
}

}  // namespace tarnwick::handler
