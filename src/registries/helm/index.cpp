/*
 * Decodes a chart repository index from YAML into indexFile in two passes. tree::build turns the
 * yamlevents stream into a flat node store, bounding nesting depth and alias expansion. reader
 * then walks that store with typed reads, which decodeIndex, readChartVersion, readDependency and
 * readMaintainer steer key by key. A null leaves a field as it was, a value of the wrong shape
 * fails with its line number, and unknown keys are passed over. parseTimestamp reads timestamp
 * text, and the toJSON overloads turn maintainer and dependency records back into JSON objects
 * without their empty fields.
 */
#include "registries/helm/index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <boost/json.hpp>

#include "base/text.h"
#include "base/time.h"
#include "core/yamlevents/yaml_events.h"

namespace tarnwick::helm {

namespace {

// ---- the tree ----

enum class kind : uint8_t { scalar, sequence, mapping };

// A node's id is its index in nodes_ and sizes_. Ids are handed out in the order that nodes start.
struct node {
  kind k = kind::scalar;
  bool plain = true;      // a plain scalar, whose type is resolved from its text
  bool strTagged = false;  // "!!str": a text whatever it reads like
  // 1-based, for error messages.
  uint32_t line = 0;
  uint32_t a = 0, b = 0;  // scalar: offset and length in the arena; collection: first kid and count
};

// Collections list their kids contiguously in kids_; an alias is a kid that
// is the anchored node itself, so nothing is copied and a node may be a kid
// of several collections.
class tree {
 public:
  base::Status build(std::string_view body) {
    // A UTF-16 byte-order mark at the start is refused before any parsing.
    if (body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF")) return base::Fail("yaml: only UTF-8 is read");
    // Only scalar text goes into the arena, so half the body size is a hint, not a bound.
    arena_.reserve(body.size() / 2);
    yamlevents::EventStream s(body);
    // One open collection: its id is taken at the start event, its kids are gathered until the end
    // event, and its anchor is held until then.
    struct frame {
      uint32_t id;
      std::vector<uint32_t> kids;
      std::string anchor;
    };
    std::vector<frame> stack;
    // Emptied kid vectors are reused so that nested collections do not each allocate anew.
    std::vector<std::vector<uint32_t>> spare;  // kid lists kept for reuse
    // Running total of the nodes that aliases would expand to across the document, checked against
    // kMaxAliasExpansion at every alias.
    uint64_t aliased = 0;
    // A finished node goes into the innermost open collection, or becomes the root when none is
    // open. In a mapping, kids alternate between key and value.
    auto add = [&](uint32_t id) {
      if (stack.empty()) {
        root_ = id;
      } else {
        stack.back().kids.push_back(id);
      }
    };
    for (;;) {
      if (auto st = s.Next(); !st) return st;
      const yaml_event_t& ev = s.Event();
      switch (ev.type) {
        // An empty stream ends with no nodes at all, which empty() then reports.
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT:
          // Only the first document counts.
          return base::Ok();
        case YAML_SCALAR_EVENT: {
          node n;
          n.line = static_cast<uint32_t>(ev.start_mark.line + 1);
          // Quoted, block and tagged scalars are not plain, so their text is never read as a null,
          // boolean or number.
          n.plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && ev.data.scalar.tag == nullptr;
          n.strTagged = ev.data.scalar.tag != nullptr &&
                        std::string_view(reinterpret_cast<const char*>(ev.data.scalar.tag)) == "tag:yaml.org,2002:str";
          n.a = static_cast<uint32_t>(arena_.size());
          n.b = static_cast<uint32_t>(ev.data.scalar.length);
          arena_.append(s.ScalarView());
          const uint32_t id = push(n, 1);
          // A scalar's anchor is usable at once. A later anchor with the same name replaces it for
          // any aliases that follow.
          if (ev.data.scalar.anchor) anchors_[reinterpret_cast<const char*>(ev.data.scalar.anchor)] = id;
          add(id);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          // kMaxDepth bounds this stack and, through it, the recursion of reader::any.
          if (stack.size() >= kMaxDepth) {
            return base::Fail(base::Errorf("yaml: line {}: nesting deeper than {} levels", ev.start_mark.line + 1, kMaxDepth));
          }
          node n;
          n.k = ev.type == YAML_SEQUENCE_START_EVENT ? kind::sequence : kind::mapping;
          n.line = static_cast<uint32_t>(ev.start_mark.line + 1);
          frame f{push(n, 1), {}, {}};
          if (!spare.empty()) {
            f.kids = std::move(spare.back());
            spare.pop_back();
          }
          if (const unsigned char* a = s.Anchor()) f.anchor = reinterpret_cast<const char*>(a);
          stack.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          frame f = std::move(stack.back());
          stack.pop_back();
          node& n = nodes_[f.id];
          // Kids reach kids_ only at this point. A nested collection closed earlier has already
          // appended its own, so each collection's kids stay contiguous.
          n.a = static_cast<uint32_t>(kids_.size());
          n.b = static_cast<uint32_t>(f.kids.size());
          // Counts this node plus everything under its kids, aliases included. The sum saturates
          // at half of UINT64_MAX so it never wraps. For example, {a: 1} is 1 + 1 + 1 = 3.
          uint64_t size = 1;
          for (uint32_t k : f.kids) size = std::min<uint64_t>(size + sizes_[k], UINT64_MAX / 2);
          sizes_[f.id] = size;
          kids_.insert(kids_.end(), f.kids.begin(), f.kids.end());
          // The anchor is recorded only now. An alias inside the collection therefore cannot reach
          // it, and no cycle can form.
          if (!f.anchor.empty()) anchors_[f.anchor] = f.id;
          // The emptied vector returns to spare so the next collection reuses its capacity.
          f.kids.clear();
          spare.push_back(std::move(f.kids));
          add(f.id);
          break;
        }
        case YAML_ALIAS_EVENT: {
          const std::string name(reinterpret_cast<const char*>(ev.data.alias.anchor));
          auto it = anchors_.find(name);
          if (it == anchors_.end()) {
            return base::Fail(base::Errorf("yaml: line {}: unknown anchor {} referenced", ev.start_mark.line + 1, base::Quote(name)));
          }
          // Each alias adds the full size of the node it names. Aliasing a three-item sequence
          // adds 4, so nested aliases grow the total as fast as their expansion would.
          aliased += sizes_[it->second];
          if (aliased > kMaxAliasExpansion) {
            return base::Fail(base::Errorf("yaml: line {}: aliases expand to more than {} nodes", ev.start_mark.line + 1,
                                           kMaxAliasExpansion));
          }
          // The kid is the anchored node itself; nothing is copied.
          add(it->second);
          break;
        }
        // Other events, such as stream and document start, carry nothing to store.
        default: break;
      }
    }
  }

  bool empty() const { return nodes_.empty(); }
  uint32_t root() const { return root_; }
  const node& at(uint32_t id) const { return nodes_[id]; }
  std::string_view text(const node& n) const { return std::string_view(arena_).substr(n.a, n.b); }
  std::span<const uint32_t> kids(const node& n) const { return std::span<const uint32_t>(kids_).subspan(n.a, n.b); }

 private:
  // Returns the new node's id. Size 1 counts only the node itself, and collections overwrite it at
  // their end event.
  uint32_t push(node n, uint64_t size) {
    nodes_.push_back(n);
    sizes_.push_back(size);
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  std::string arena_;
  std::vector<node> nodes_;
  std::vector<uint64_t> sizes_;  // nodes under each, aliases expanded
  std::vector<uint32_t> kids_;
  // Maps each anchor name to the id of the latest node that defined it.
  std::unordered_map<std::string, uint32_t> anchors_;
  // Stays 0 when the document has no nodes, so callers check empty() first.
  uint32_t root_ = 0;
};

// ---- typed reads of the tree ----

bool isNull(const tree& t, const node& n) {
  // Only plain scalars can be null; a quoted "null" is just the text null.
  if (n.k != kind::scalar || !n.plain) return false;
  const std::string_view s = t.text(n);
  // An empty plain scalar, as in "key:" with nothing after it, counts as null.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::string_view kindName(const node& n) {
  switch (n.k) {
    case kind::sequence: return "a sequence";
    case kind::mapping: return "a mapping";
    default: return "a scalar";
  }
}

base::Error mismatch(const node& n, std::string_view want) {
  return base::Errorf("yaml: line {}: cannot read {} as {}", n.line, kindName(n), want);
}

class reader {
 public:
  explicit reader(const tree& t) : t_(t) {}

  // A null leaves out as it was, so defaults and earlier values survive. Any scalar, quoted or
  // not, is taken as its text, so version: 1.10 reads as "1.10".
  base::Status text(uint32_t id, std::string& out) const {
    const node& n = t_.at(id);
    if (isNull(t_, n)) return base::Ok();
    if (n.k != kind::scalar) return base::Fail(mismatch(n, "text"));
    out = t_.text(n);
    return base::Ok();
  }

  // Accepts the YAML 1.1 words below, and only as plain scalars. A quoted "true" fails, and any
  // other text fails with that text quoted in the error.
  base::Status boolean(uint32_t id, bool& out) const {
    const node& n = t_.at(id);
    if (isNull(t_, n)) return base::Ok();
    if (n.k == kind::scalar && n.plain) {
      const std::string_view s = t_.text(n);
      for (std::string_view yes : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
        if (s == yes) return out = true, base::Ok();
      }
      for (std::string_view no : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}) {
        if (s == no) return out = false, base::Ok();
      }
    }
    return base::Fail(base::Errorf("yaml: line {}: cannot read {} as a boolean", n.line,
                                   n.k == kind::scalar ? base::Quote(t_.text(n)) : std::string(kindName(n))));
  }

  base::Status time(uint32_t id, base::Time& out) const {
    const node& n = t_.at(id);
    if (isNull(t_, n)) return base::Ok();
    if (n.k != kind::scalar) return base::Fail(mismatch(n, "a timestamp"));
    // The scalar's text must pass parseTimestamp. Its error is prefixed with the line number.
    auto t = parseTimestamp(t_.text(n));
    if (!t) return base::Fail(base::Errorf("yaml: line {}: {}", n.line, t.error()));
    out = *t;
    return base::Ok();
  }

  base::Status texts(uint32_t id, std::vector<std::string>& out) const {
    const node& n = t_.at(id);
    if (isNull(t_, n)) return base::Ok();
    if (n.k != kind::sequence) return base::Fail(mismatch(n, "a list of texts"));
    // out is cleared first so a repeated key replaces the list rather than appending to it. A null
    // element becomes an empty string, so [a, ~] gives "a" and "".
    out.clear();
    out.reserve(n.b);
    for (uint32_t k : t_.kids(n)) {
      if (auto st = text(k, out.emplace_back()); !st) return st;
    }
    return base::Ok();
  }

  base::Status textMap(uint32_t id, std::map<std::string, std::string>& out) const {
    // out is not cleared: pairs merge into whatever it already held, and a repeated key keeps its
    // last value.
    return each(id, [&](std::string_view key, uint32_t v) { return text(v, out[std::string(key)]); });
  }

  // fn(key, value) for each pair of a mapping (null: none).
  template <class F>
  base::Status each(uint32_t id, F&& fn) const {
    const node& n = t_.at(id);
    if (isNull(t_, n)) return base::Ok();
    if (n.k != kind::mapping) return base::Fail(mismatch(n, "a mapping"));
    auto kids = t_.kids(n);
    // Kids alternate key and value, so the pairs are read two at a time.
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
      const node& key = t_.at(kids[i]);
      // A key that is a collection fails. Scalar keys are passed as their text, whatever their
      // style.
      if (key.k != kind::scalar) return base::Fail(mismatch(key, "a key"));
      if (auto st = fn(t_.text(key), kids[i + 1]); !st) return st;
    }
    return base::Ok();
  }

  // fn(element) for each element of a sequence (null: none).
  template <class F>
  base::Status list(uint32_t id, F&& fn) const {
    const node& n = t_.at(id);
    if (isNull(t_, n)) return base::Ok();
    if (n.k != kind::sequence) return base::Fail(mismatch(n, "a sequence"));
    for (uint32_t k : t_.kids(n)) {
      if (auto st = fn(k); !st) return st;
    }
    return base::Ok();
  }

  // Any value, as JSON: plain scalars resolve to null, booleans and numbers
  // where they read as such. The tree's depth is bounded, so recursion is.
  boost::json::value any(uint32_t id) const {
    const node& n = t_.at(id);
    // Scalars resolve through scalar(); collections recurse into their kids.
    if (n.k == kind::scalar) return scalar(n);
    if (n.k == kind::sequence) {
      boost::json::array a;
      a.reserve(n.b);
      for (uint32_t k : t_.kids(n)) a.push_back(any(k));
      return a;
    }
    boost::json::object o;
    auto kids = t_.kids(n);
    for (size_t i = 0; i + 1 < kids.size(); i += 2) {
      const node& key = t_.at(kids[i]);
      // A collection used as a key is written under the empty name, and a repeated key keeps its
      // last value.
      std::string name = key.k == kind::scalar ? std::string(t_.text(key)) : std::string();
      o[name] = any(kids[i + 1]);
    }
    return o;
  }

 private:
  // Plain text resolves in this order: null, the three spellings each of true and false, a whole
  // base-10 integer, then a finite floating number containing '.', 'e' or 'E'. Anything else stays
  // text. So "42" becomes 42 and "1e3" becomes 1000.0, while "+1", "0x1F", "1e999" and, unlike in
  // boolean(), "yes" stay strings.
  boost::json::value scalar(const node& n) const {
    const std::string_view s = t_.text(n);
    if (!n.plain) return boost::json::string(s);
    if (isNull(t_, n)) return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    int64_t i = 0;
    if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), i); ec == std::errc() && p == s.data() + s.size()) {
      return i;
    }
    double d = 0;
    // This guard keeps a too-large integer such as a 20-digit number as text, instead of turning
    // it into a double.
    if (s.find_first_of(".eE") != std::string_view::npos) {
      if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d); ec == std::errc() && p == s.data() + s.size() &&
                                                                            std::isfinite(d)) {
        return d;
      }
    }
    return boost::json::string(s);
  }

  const tree& t_;
};

// ---- the records ----

base::Status readMaintainer(const reader& r, uint32_t id, maintainerInfo& m) {
  // Keys other than these three are ignored, and fields that are not present keep their values.
  return r.each(id, [&](std::string_view key, uint32_t v) -> base::Status {
    if (key == "name") return r.text(v, m.Name);
    if (key == "email") return r.text(v, m.Email);
    if (key == "url") return r.text(v, m.URL);
    return base::Ok();
  });
}

base::Status readDependency(const reader& r, uint32_t id, dependencyInfo& d) {
  return r.each(id, [&](std::string_view key, uint32_t v) -> base::Status {
    if (key == "name") return r.text(v, d.Name);
    if (key == "version") return r.text(v, d.Version);
    if (key == "repository") return r.text(v, d.Repository);
    if (key == "condition") return r.text(v, d.Condition);
    if (key == "tags") return r.texts(v, d.Tags);
    if (key == "enabled") return r.boolean(v, d.Enabled);
    if (key == "alias") return r.text(v, d.Alias);
    // Cleared first so a repeated key replaces the list. Each element is kept as whatever JSON
    // any() gives, whatever its shape.
    if (key == "import-values") {
      d.ImportValues.clear();
      return r.list(v, [&](uint32_t e) {
        d.ImportValues.push_back(r.any(e));
        return base::Ok();
      });
    }
    return base::Ok();
  });
}

base::Status readChartVersion(const reader& r, uint32_t id, chartVersion& c) {
  return r.each(id, [&](std::string_view key, uint32_t v) -> base::Status {
    // The first character narrows the comparisons. An empty key maps to 0 and falls to default, so
    // it is ignored like any unknown key.
    switch (key.size() > 0 ? key[0] : 0) {
      case 'a':
        if (key == "apiVersion") return r.text(v, c.APIVersion);
        if (key == "appVersion") return r.text(v, c.AppVersion);
        if (key == "annotations") return r.textMap(v, c.Annotations);
        break;
      case 'c':
        if (key == "created") return r.time(v, c.Created);
        if (key == "condition") return r.text(v, c.Condition);
        if (key == "checksum") return r.text(v, c.Checksum);
        break;
      case 'd':
        if (key == "digest") return r.text(v, c.Digest);
        if (key == "description") return r.text(v, c.Description);
        if (key == "deprecated") return r.boolean(v, c.Deprecated);
        if (key == "dependencies") {
          // Cleared so that a repeated key replaces the list rather than extending it.
          c.Dependencies.clear();
          return r.list(v, [&](uint32_t e) { return readDependency(r, e, c.Dependencies.emplace_back()); });
        }
        break;
      case 'h':
        if (key == "home") return r.text(v, c.Home);
        break;
      case 'i':
        if (key == "icon") return r.text(v, c.Icon);
        break;
      case 'k':
        if (key == "keywords") return r.texts(v, c.Keywords);
        if (key == "kubeVersion") return r.text(v, c.KubeVersion);
        break;
      case 'm':
        if (key == "maintainers") {
          c.Maintainers.clear();
          return r.list(v, [&](uint32_t e) { return readMaintainer(r, e, c.Maintainers.emplace_back()); });
        }
        break;
      case 'n':
        if (key == "name") return r.text(v, c.Name);
        break;
      case 'r':
        if (key == "removed") return r.boolean(v, c.Removed);
        break;
      case 's':
        if (key == "sources") return r.texts(v, c.Sources);
        break;
      case 't':
        // Here tags is read as a single text, unlike a dependency's list of tags.
        if (key == "tags") return r.text(v, c.Tags);
        if (key == "type") return r.text(v, c.Type);
        break;
      case 'u':
        if (key == "urls") return r.texts(v, c.URLs);
        break;
      case 'v':
        if (key == "version") return r.text(v, c.Version);
        break;
      default: break;
    }
    return base::Ok();
  });
}

// ---- timestamps ----

bool digits(std::string_view& s, size_t min, size_t max, int& out) {
  // Reads at most max digits greedily, fails when it finds fewer than min, and leaves s untouched
  // on failure. With min 1 and max 2, "123" gives 12 and leaves "3".
  size_t n = 0;
  int v = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n < min) return false;
  s.remove_prefix(n);
  out = v;
  return true;
}

// Consumes c only when it comes next.
bool expect(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// Returns whether any space or tab was consumed, so a caller can require a separator.
bool blanks(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && (s[n] == ' ' || s[n] == '\t')) ++n;
  s.remove_prefix(n);
  return n > 0;
}

// month must be 1 to 12, which parseTimestamp checks before calling. A century year is a leap year
// only when divisible by 400.
int daysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// Accepts a date alone, or a date followed by a time after 'T', 't' or blanks. The time is h:mm:ss
// with an optional fraction, optional blanks, then an optional 'Z' or a ±h[:mm] offset. With no
// offset, the time is taken as UTC.
base::Result<base::Time> parseTimestamp(std::string_view text) {
  auto fail = [&] { return base::Fail(base::Errorf("cannot read {} as a timestamp", base::Quote(text))); };
  std::string_view s = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The year must be exactly four digits.
  if (!digits(s, 4, 4, year) || !expect(s, '-')) return fail();
  // A date alone has two-digit month and day; before a time they may be one.
  const size_t dateLen = s.size();
  if (!digits(s, 1, 2, month) || !expect(s, '-') || !digits(s, 1, 2, day)) return fail();
  // After the year and its dash, a date alone must be "MM-DD", which is 5 characters. "M-D" with
  // nothing after it fails, though the same text followed by a time passes.
  if (s.empty() && dateLen != 5) return fail();
  // day must fit the month, so February 29 passes only in a leap year.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return fail();
  int64_t nanos = 0;
  int64_t offset = 0;
  if (!s.empty()) {
    if (s[0] == 'T' || s[0] == 't') {
      s.remove_prefix(1);
    } else if (!blanks(s)) {
      return fail();
    }
    if (!digits(s, 1, 2, hour) || !expect(s, ':') || !digits(s, 2, 2, minute) || !expect(s, ':') ||
        !digits(s, 2, 2, second)) {
      return fail();
    }
    // Second 60 is accepted and simply counts as one more second.
    if (hour > 23 || minute > 59 || second > 60) return fail();
    if (expect(s, '.')) {
      // ".5" adds 500,000,000 ns. Digits past the ninth meet a scale of 0 and are consumed without
      // effect.
      int64_t scale = 100'000'000;
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        nanos += (s[0] - '0') * scale;
        scale /= 10;
        s.remove_prefix(1);
      }
    }
    blanks(s);
    if (expect(s, 'Z')) {
      // UTC
    } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      const int sign = s[0] == '-' ? -1 : 1;
      s.remove_prefix(1);
      int oh = 0, om = 0;
      if (!digits(s, 1, 2, oh)) return fail();
      // Minutes need a colon and two digits, so a compact "+0530" fails: the hour takes "05", and
      // the leftover "30" trips the final check.
      if (expect(s, ':') && !digits(s, 2, 2, om)) return fail();
      if (oh > 23 || om > 59) return fail();
      // The offset is subtracted below, so 10:00:00+02:00 becomes 08:00:00 UTC.
      offset = sign * (oh * 3600 + om * 60);
    }
    if (!s.empty()) return fail();
  }
  // The day count from base::DaysFromCivil, times 86400, plus the time of day, minus the offset.
  const int64_t seconds = base::DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Time holds nanoseconds in 64 bits: years 1678 to 2261.
  constexpr int64_t kLimit = INT64_MAX / 1'000'000'000 - 1;
  // kLimit is about 9.2e9 seconds, applied in both directions, so the nanosecond conversion cannot
  // overflow.
  if (seconds > kLimit || seconds < -kLimit) return fail();
  return base::Time(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos));
}

base::Result<indexFile> decodeIndex(std::string_view body) {
  tree t;
  if (auto st = t.build(body); !st) return base::Fail(st.error());
  indexFile idx;
  // An empty document gives a default index, which fetchIndex then rejects because apiVersion is
  // missing.
  if (t.empty()) return idx;
  reader r(t);
  // A root that is not a mapping fails through each(). A null root, such as "~", yields the
  // default index.
  auto st = r.each(t.root(), [&](std::string_view key, uint32_t v) -> base::Status {
    if (key == "apiVersion") return r.text(v, idx.APIVersion);
    if (key == "generated") return r.time(v, idx.Generated);
    if (key == "publicKeys") return r.texts(v, idx.PublicKeys);
    if (key == "annotations") return r.textMap(v, idx.Annotations);
    if (key != "entries") return base::Ok();
    // The map is reset, so a repeated entries key keeps only its last value. A null value leaves
    // hasEntries false.
    idx.Entries.clear();
    idx.hasEntries = !isNull(t, t.at(v));
    return r.each(v, [&](std::string_view chart, uint32_t versions) -> base::Status {
      std::vector<chartVersion>& list = idx.Entries[std::string(chart)];
      // Cleared so that a chart name repeated within entries keeps only its last list.
      list.clear();
      return r.list(versions, [&](uint32_t e) { return readChartVersion(r, e, list.emplace_back()); });
    });
  });
  if (!st) return base::Fail(st.error());
  return idx;
}

boost::json::object toJSON(const maintainerInfo& m) {
  boost::json::object o;
  // Empty fields are left out of the object.
  if (!m.Name.empty()) o["name"] = m.Name;
  if (!m.Email.empty()) o["email"] = m.Email;
  if (!m.URL.empty()) o["url"] = m.URL;
  return o;
}

boost::json::object toJSON(const dependencyInfo& d) {
  boost::json::object o;
  // The name is always written, even when empty. enabled appears only when true.
  o["name"] = d.Name;
  if (!d.Version.empty()) o["version"] = d.Version;
  if (!d.Repository.empty()) o["repository"] = d.Repository;
  if (!d.Condition.empty()) o["condition"] = d.Condition;
  if (!d.Tags.empty()) {
    boost::json::array a;
    for (const std::string& t : d.Tags) a.emplace_back(t);
    o["tags"] = std::move(a);
  }
  if (d.Enabled) o["enabled"] = true;
  if (!d.ImportValues.empty()) o["import-values"] = d.ImportValues;
  if (!d.Alias.empty()) o["alias"] = d.Alias;
  return o;
}

}  // namespace tarnwick::helm
