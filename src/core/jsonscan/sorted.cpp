/*
 * Parses a JSON text once, strictly, into a flat node array held by Document, then answers member
 * lookups and writes compact or key-sorted copies from those nodes. documentReader checks the
 * grammar and records, for each value in pre-order, its byte range, the index just past its last
 * descendant, its key offsets and flags saying whether it holds white space and whether its keys
 * are in order. Keys with escapes are decoded in that pass and stored beside the nodes.
 * AppendCompact copies raw the subtrees whose flags show no change is needed and rebuilds the
 * rest; the free functions wrap a parse for callers holding plain text and keep member lists
 * sorted for binary search.
 */
#include "core/jsonscan/sorted.h"

#include <algorithm>
#include <utility>

#include "base/file.h"
#include "base/json_plain.h"
#include "base/text.h"
#include "core/jsonscan/jsonscan.h"

namespace tarnwick::jsonscan {
namespace {

// Registry documents nest a handful of levels; the limit keeps a hostile
// one from exhausting the stack of a request thread.
constexpr int kMaxDepth = 512;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks a string whose opening quote is at pos and moves pos past it;
// escaped tells whether it holds a backslash. Plain runs between the bytes
// that matter are skipped many at a time.
bool checkString(std::string_view in, size_t& pos, bool& escaped) {
  // Reset first so a failed check does not leave a value from an earlier string.
  escaped = false;
  size_t i = pos + 1;  // past the opening quote
  for (;;) {
    // Lands on the next byte that needs a look; by the checks below that is a quote, a backslash
    // or a control byte.
    i = base::JSONStringStop(in, i, false, false);
    // The input ended inside the string.
    if (i >= in.size()) return false;
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c != '\\') return false;  // a control byte
    escaped = true;
    // A backslash as the last byte has no escape to complete.
    if (i + 1 >= in.size()) return false;
    switch (in[i + 1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        i += 2;
        break;
      case 'u':
        if (in.size() - i < 6 || !isHex(in[i + 2]) || !isHex(in[i + 3]) || !isHex(in[i + 4]) || !isHex(in[i + 5])) {
          return false;
        }
        i += 6;
        break;
      default:
        return false;
    }
  }
}

// Writes key only on success, so a failed decode leaves the caller's buffer unchanged.
bool decodeKey(std::string_view raw, std::string& key) {
  auto k = Key(raw);
  if (!k) return false;
  key = std::move(*k);
  return true;
}

}  // namespace

// The one strict pass: checks the document and records a node for every
// value, with what later walks need to copy whole values at once.
class documentReader {
 public:
  // Nodes and decoded keys are written straight into d; the reader keeps only its position.
  explicit documentReader(Document& d) : d_(d), in_(d.doc_) {}

  bool whole() {
    space();
    if (!value(0)) return false;
    space();
    // Unlike the lenient scan, any byte left after the value and trailing white space fails the
    // parse.
    return pos_ == in_.size();
  }

 private:
  using node = Document::node;

  // Skips white space; whether there was any.
  bool space() {
    const size_t from = pos_;
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
    // Lets callers clear kCompact whenever white space was skipped.
    return pos_ != from;
  }
  bool take(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool value(int depth) {
    if (pos_ >= in_.size()) return false;
    // The node is pushed before the children, so a container's index precedes every node of its
    // subtree.
    const auto idx = static_cast<Document::Value>(d_.nodes_.size());
    // Only start is known yet; end, next and the key fields are filled once the value has been
    // read.
    d_.nodes_.push_back({static_cast<uint32_t>(pos_), 0, 0, 0, 0, 0});
    // Each value starts compact and ordered; containers clear these as they find white space or
    // unordered keys, and scalars keep both.
    uint8_t flags = Document::kCompact | Document::kOrdered;
    bool ok;
    switch (in_[pos_]) {
      case '{':
        ok = object(depth + 1, flags);
        break;
      case '[':
        ok = array(depth + 1, flags);
        break;
      case '"': {
        bool escaped;
        ok = checkString(in_, pos_, escaped);
        break;
      }
      case 't':
        ok = literal("true");
        break;
      case 'f':
        ok = literal("false");
        break;
      case 'n':
        ok = literal("null");
        break;
      default:
        ok = number();
    }
    if (!ok) return false;
    // Taken only after the children were read, since their push_back calls may move the vector's
    // storage.
    node& n = d_.nodes_[idx];
    n.end = static_cast<uint32_t>(pos_);
    // next is the index just past the last node of this subtree. For [1,[2]] the outer array is
    // node 0 with next 4, 1 is node 1 with next 2, and the inner array is node 2 with next 4, so
    // children are visited by jumping from next to next.
    n.next = static_cast<uint32_t>(d_.nodes_.size());
    // OR keeps kSelfOrdered from object; kKeyEscaped is added by the parent after this returns.
    n.flags |= flags;
    return true;
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Follows the JSON grammar: optional minus, 0 or a run of digits without a leading zero,
  // optional fraction, optional exponent. For -0.5e+3 each part is taken in turn; 01 stops after
  // the 0, and the 1 then fails the enclosing container or whole().
  bool number() {
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return false;
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (pos_ >= in_.size() || !isDigit(in_[pos_])) return false;
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size() || !isDigit(in_[pos_])) return false;
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
    }
    return true;
  }

  // Folds a finished child's flags into its container's.
  void child(Document::Value c, uint8_t& flags) const {
    // The mask keeps every bit outside kCompact and kOrdered, so only those two can be cleared,
    // and only when the child lacks them.
    flags &= static_cast<uint8_t>(d_.nodes_[c].flags | ~(Document::kCompact | Document::kOrdered));
  }

  bool array(int depth, uint8_t& flags) {
    // depth counts containers, so at most kMaxDepth nested brackets are accepted.
    if (depth > kMaxDepth) return false;
    ++pos_;
    if (space()) flags &= ~Document::kCompact;
    if (take(']')) return true;
    for (;;) {
      const auto c = static_cast<Document::Value>(d_.nodes_.size());
      if (!value(depth)) return false;
      child(c, flags);
      if (space()) flags &= ~Document::kCompact;
      if (take(']')) return true;
      // A trailing comma fails too: after it value() meets ] and number() rejects it.
      if (!take(',')) return false;
      if (space()) flags &= ~Document::kCompact;
    }
  }

  bool object(int depth, uint8_t& flags) {
    if (depth > kMaxDepth) return false;
    ++pos_;
    if (space()) flags &= ~Document::kCompact;
    bool ordered = true;
    if (!take('}')) {
      // The previous key's text, decoded when it held an escape.
      std::string_view prev;
      std::string prevText, text;
      for (bool first = true;; first = false) {
        const size_t keyStart = pos_;
        bool escaped;
        // A key must be a string; other bytes or a bad escape fail the parse.
        if (pos_ >= in_.size() || in_[pos_] != '"' || !checkString(in_, pos_, escaped)) return false;
        const size_t keyEnd = pos_;
        const auto c = static_cast<Document::Value>(d_.nodes_.size());
        // The key as written between the quotes; replaced by its decoded text when it holds an
        // escape.
        std::string_view key = in_.substr(keyStart + 1, keyEnd - keyStart - 2);
        if (escaped) {
          if (!decodeKey(in_.substr(keyStart, keyEnd - keyStart), text)) return false;
          // Added before the value's own keys, so the list stays in node order.
          d_.keys_.emplace_back(c, text);
          key = text;
        }
        // Strict less-than, so a repeated key also marks the object as not ordered and sends it
        // through the sorting path in Members.
        if (!first && !(prev < key)) ordered = false;
        if (space()) flags &= ~Document::kCompact;
        if (!take(':')) return false;
        if (space()) flags &= ~Document::kCompact;
        if (!value(depth)) return false;
        node& n = d_.nodes_[c];
        n.keyStart = static_cast<uint32_t>(keyStart);
        n.keyEnd = static_cast<uint32_t>(keyEnd);
        if (escaped) n.flags |= Document::kKeyEscaped;
        child(c, flags);
        if (escaped) {
          // Swapping keeps prev pointing at storage that the next key's decoding into text does
          // not overwrite.
          prevText.swap(text);
          prev = prevText;
        } else {
          prev = key;
        }
        if (space()) flags &= ~Document::kCompact;
        if (take('}')) break;
        if (!take(',')) return false;
        if (space()) flags &= ~Document::kCompact;
      }
    }
    // kSelfOrdered is about this object's own keys; kOrdered also needs every descendant ordered,
    // as child() folded in.
    if (ordered) {
      flags |= Document::kSelfOrdered;
    } else {
      flags &= ~Document::kOrdered;
    }
    return true;
  }

  Document& d_;
  std::string_view in_;
  size_t pos_ = 0;
};

namespace {

// Appends a value already checked, without the white space between its
// tokens; only strings need tracking, so whole runs are copied at once.
void appendChecked(std::string& out, std::string_view v) {
  size_t i = 0;
  const size_t n = v.size();
  while (i < n) {
    size_t run = i;
    while (run < n && !isSpace(v[run]) && v[run] != '"') ++run;
    out.append(v.data() + i, run - i);
    i = run;
    if (i >= n) break;
    if (v[i] != '"') {
      // The value was checked, so white space outside strings lies only between tokens and is
      // dropped.
      ++i;  // white space between tokens
      continue;
    }
    size_t close = i + 1;
    while (close < n && v[close] != '"') close += v[close] == '\\' ? 2 : 1;
    // std::min keeps the append inside v if the last step of two went past its end.
    out.append(v.data() + i, std::min(close + 1, n) - i);
    i = close + 1;
  }
}

}  // namespace

// Members are sorted by key, with one entry per key. The key is copied because a decoded key lives
// in the Document, which is gone on return; the value is a view into object.
base::Result<std::vector<RawMember>> SortedMembers(std::string_view object) {
  auto d = Document::Parse(object);
  if (!d || !d->IsObject(Document::Root)) return base::Fail(errInvalidJSON);
  std::vector<RawMember> got;
  for (const Document::Member& m : d->Members(Document::Root)) got.push_back({std::string(m.key), d->Raw(m.value)});
  return got;
}

// Element views point into array, so they stay valid only while the caller's text does.
base::Result<std::vector<std::string_view>> ArrayElements(std::string_view array) {
  auto d = Document::Parse(array);
  if (!d || !d->IsArray(Document::Root)) return base::Fail(errInvalidJSON);
  std::vector<std::string_view> got;
  for (Document::Value v : d->Elements(Document::Root)) got.push_back(d->Raw(v));
  return got;
}

base::Status AppendCompact(std::string& out, std::string_view value, bool sorted) {
  auto d = Document::Parse(value);
  if (!d) return base::Fail(errInvalidJSON);
  d->AppendCompact(out, Document::Root, sorted);
  return base::Ok();
}

// Writes members in the order given; a value that fails to reparse leaves out with a partial
// object and no closing brace.
base::Status AppendObject(std::string& out, const std::vector<RawMember>& members, bool sorted) {
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    base::AppendJSONString(out, members[i].key, false);
    out.push_back(':');
    if (sorted) {
      if (auto st = AppendCompact(out, members[i].value, true); !st) return st;
    } else {
      // Only strips white space, so the value is expected to be valid JSON already.
      appendChecked(out, members[i].value);
    }
  }
  out.push_back('}');
  return base::Ok();
}

namespace {
// Binary search, so members must be sorted by key, as SortedMembers returns them and SetMember
// keeps them.
auto lowerBound(const std::vector<RawMember>& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const RawMember& m, std::string_view k) { return m.key < k; });
}
}  // namespace

const RawMember* FindMember(const std::vector<RawMember>& members, std::string_view key) {
  auto it = lowerBound(members, key);
  return it != members.end() && it->key == key ? &*it : nullptr;
}

RawMember* FindMember(std::vector<RawMember>& members, std::string_view key) {
  return const_cast<RawMember*>(FindMember(std::as_const(members), key));
}

void SetMember(std::vector<RawMember>& members, std::string_view key, std::string_view value) {
  // Turns the const iterator into a mutable one by its offset from the start.
  auto it = members.begin() + (lowerBound(members, key) - members.cbegin());
  if (it != members.end() && it->key == key) {
    it->value = value;
    return;
  }
  // Inserting at the lower bound keeps the list sorted.
  members.insert(it, {std::string(key), value});
}

std::optional<std::string> StringValue(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  // Without a backslash the text between the quotes is returned as it is.
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  auto k = Key(raw);
  if (!k) return std::nullopt;
  return std::move(*k);
}

base::Result<Document> Document::Parse(std::string_view doc) {
  // Node offsets are uint32_t, so a text that could not be addressed by them is refused.
  if (doc.size() >= UINT32_MAX) return base::Fail(errInvalidJSON);
  Document d;
  d.doc_ = doc;
  // Registry documents run to about one value per 20 bytes. The nodes of
  // a large document are fresh memory filled once: on huge pages they
  // fault in hundreds of times less often.
  d.nodes_.reserve(doc.size() / 16 + 4);
  base::AdviseHugePages(d.nodes_.data(), d.nodes_.capacity() * sizeof(node));
  documentReader rd(d);
  // Any grammar error, excess nesting or trailing byte gives errInvalidJSON.
  if (!rd.whole()) return base::Fail(errInvalidJSON);
  return d;
}

std::string_view Document::key(Value v) const {
  const node& n = nodes_[v];
  // An unescaped key is a view into the document, without its quotes.
  if (!(n.flags & kKeyEscaped)) return doc_.substr(n.keyStart + 1, n.keyEnd - n.keyStart - 2);
  // keys_ is in node order, and kKeyEscaped guarantees an entry for v.
  auto it = std::lower_bound(keys_.begin(), keys_.end(), v,
                             [](const std::pair<Value, std::string>& k, Value want) { return k.first < want; });
  return it->second;
}

std::string_view Document::RawMember(Value member) const {
  const node& n = nodes_[member];
  // keyEnd 0 marks a node without a key (the root or an array element); keyEnd + 1 == start holds
  // only when the colon directly follows the key and the value directly follows the colon, as in
  // "k":1, so only such members return their raw "key:value" bytes.
  if (n.keyEnd == 0 || n.keyEnd + 1 != n.start) return {};
  return doc_.substr(n.keyStart, n.end - n.keyStart);
}

std::vector<Document::Member> Document::Members(Value object) const {
  std::vector<Member> got;
  Members(object, got);
  return got;
}

void Document::Members(Value object, std::vector<Member>& got) const {
  got.clear();
  if (!IsObject(object)) return;
  const node& o = nodes_[object];
  size_t n = 0;
  // Counted first so the vector is allocated once.
  for (Value c = object + 1; c < o.next; c = nodes_[c].next) ++n;
  // Room for the members a rewrite adds.
  got.reserve(n + 2);
  for (Value c = object + 1; c < o.next; c = nodes_[c].next) got.push_back({key(c), c, {}});
  // Keys in strictly increasing order are already sorted and free of repeats.
  if (o.flags & kSelfOrdered) return;
  // Stable, so members with equal keys stay in document order.
  std::stable_sort(got.begin(), got.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  // Of equal keys the last written wins.
  auto w = got.begin();
  for (auto r = got.begin(); r != got.end(); ++r) {
    // Keeps the last entry of each run of equal keys: for keys a, b, a the sorted list a, a, b
    // becomes the second a and b.
    if (std::next(r) != got.end() && std::next(r)->key == r->key) continue;
    if (w != r) *w = *r;
    ++w;
  }
  got.erase(w, got.end());
}

std::vector<Document::Value> Document::Elements(Value array) const {
  std::vector<Value> got;
  if (!IsArray(array)) return got;
  for (Value c = array + 1; c < nodes_[array].next; c = nodes_[c].next) got.push_back(c);
  return got;
}

void Document::AppendCompact(std::string& out, Value v, bool sorted) const {
  const node& n = nodes_[v];
  // Scalars keep both flags, so they always take this path; a container is copied raw when it has
  // no white space and, for a sorted copy, every key in its subtree is in order.
  if ((n.flags & kCompact) && (!sorted || (n.flags & kOrdered))) {
    out.append(doc_.data() + n.start, n.end - n.start);
    return;
  }
  const char c = doc_[n.start];
  if (c == '[') {
    out.push_back('[');
    for (Value e = v + 1; e < n.next; e = nodes_[e].next) {
      if (e != v + 1) out.push_back(',');
      AppendCompact(out, e, sorted);
    }
    out.push_back(']');
    return;
  }
  // An object; keys go out as written.
  auto member = [&](Value m) {
    const node& k = nodes_[m];
    out.append(doc_.data() + k.keyStart, k.keyEnd - k.keyStart);
    out.push_back(':');
    AppendCompact(out, m, sorted);
  };
  out.push_back('{');
  // A self-ordered object keeps its own order and only its children are rebuilt.
  if (sorted && !(n.flags & kSelfOrdered)) {
    bool first = true;
    // Members sorts the keys and keeps the last of repeated ones, so a sorted copy also drops
    // duplicates.
    for (const Member& m : Members(v)) {
      if (!first) out.push_back(',');
      first = false;
      member(m.value);
    }
  } else {
    for (Value m = v + 1; m < n.next; m = nodes_[m].next) {
      if (m != v + 1) out.push_back(',');
      member(m);
    }
  }
  out.push_back('}');
}

// Keys are written from their decoded text; a member set through Set has value None and its text
// is copied as it stands.
void Document::AppendObject(std::string& out, std::span<const Member> members, bool sorted) const {
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    base::AppendJSONString(out, members[i].key, false);
    out.push_back(':');
    if (members[i].value == None) {
      out.append(members[i].text);
    } else {
      AppendCompact(out, members[i].value, sorted);
    }
  }
  out.push_back('}');
}

// Requires members sorted by key, as Members returns them and Set keeps them.
const Document::Member* Document::Find(const std::vector<Member>& members, std::string_view key) {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  return it != members.end() && it->key == key ? &*it : nullptr;
}

Document::Member* Document::Find(std::vector<Member>& members, std::string_view key) {
  return const_cast<Member*>(Find(std::as_const(members), key));
}

void Document::Set(std::vector<Member>& members, std::string_view key, std::string_view text) {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  // An existing key keeps its position but takes the new text, and its node is dropped.
  if (it != members.end() && it->key == key) {
    *it = {it->key, None, text};
    return;
  }
  members.insert(it, {key, None, text});
}

}  // namespace tarnwick::jsonscan
