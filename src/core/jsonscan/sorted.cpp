#include "core/jsonscan/sorted.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

// A strict recursive reader; when out is set every value read is appended
// to it compactly (objects sorted when sort is set).
class reader {
 public:
  reader(std::string_view in, std::string* out, bool sort) : in_(in), out_(out), sort_(sort) {}

  // One value and nothing but white space around it.
  bool whole() {
    space();
    if (!value(0)) return false;
    space();
    return pos_ == in_.size();
  }

  // The members of the object that is the whole input.
  bool members(std::vector<RawMember>& got) {
    space();
    if (!take('{')) return false;
    space();
    if (take('}')) return finish();
    for (;;) {
      const size_t keyStart = pos_;
      if (!string()) return false;
      std::string key;
      if (!decodeKey(in_.substr(keyStart, pos_ - keyStart), key)) return false;
      space();
      if (!take(':')) return false;
      space();
      const size_t valStart = pos_;
      if (!value(1)) return false;
      got.push_back({std::move(key), in_.substr(valStart, pos_ - valStart)});
      space();
      if (take('}')) break;
      if (!take(',')) return false;
      space();
    }
    if (!finish()) return false;
    sortMembers(got);
    return true;
  }

  bool elements(std::vector<std::string_view>& got) {
    space();
    if (!take('[')) return false;
    space();
    if (take(']')) return finish();
    for (;;) {
      const size_t start = pos_;
      if (!value(1)) return false;
      got.push_back(in_.substr(start, pos_ - start));
      space();
      if (take(']')) break;
      if (!take(',')) return false;
      space();
    }
    return finish();
  }

  static void sortMembers(std::vector<RawMember>& got) {
    std::stable_sort(got.begin(), got.end(), [](const RawMember& a, const RawMember& b) { return a.key < b.key; });
    // Of equal keys the last written wins.
    auto w = got.begin();
    for (auto r = got.begin(); r != got.end(); ++r) {
      if (std::next(r) != got.end() && std::next(r)->key == r->key) continue;
      if (w != r) *w = std::move(*r);
      ++w;
    }
    got.erase(w, got.end());
  }

 private:
  bool finish() {
    space();
    return pos_ == in_.size();
  }
  void space() {
    while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
  }
  bool take(char c) {
    if (pos_ < in_.size() && in_[pos_] == c) {
      ++pos_;
      emit(c);
      return true;
    }
    return false;
  }
  void emit(char c) {
    if (out_) out_->push_back(c);
  }
  void emit(std::string_view s) {
    if (out_) out_->append(s);
  }

  static bool decodeKey(std::string_view raw, std::string& key) {
    if (raw.find('\\') == std::string_view::npos) {
      key.assign(raw.substr(1, raw.size() - 2));
      return true;
    }
    auto k = Key(raw);
    if (!k) return false;
    key = std::move(*k);
    return true;
  }

  bool value(int depth) {
    if (pos_ >= in_.size()) return false;
    switch (in_[pos_]) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        const size_t start = pos_;
        if (!string()) return false;
        emit(in_.substr(start, pos_ - start));
        return true;
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    emit(word);
    return true;
  }

  bool number() {
    const size_t start = pos_;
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
    emit(in_.substr(start, pos_ - start));
    return true;
  }

  // Checks a string at pos_ and moves past it; emits nothing. Most strings
  // hold no escape: the closing quote is found first and the bytes before
  // it checked in one pass, which the compiler vectorises.
  bool string() {
    const char* p = in_.data() + pos_ + 1;  // past the opening quote
    const char* end = in_.data() + in_.size();
    for (;;) {
      const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
      if (!quote) return false;
      unsigned bad = 0;
      for (const char* q = p; q < quote; ++q) {
        const auto c = static_cast<unsigned char>(*q);
        bad |= static_cast<unsigned>(c < 0x20) | static_cast<unsigned>(c == '\\');
      }
      if (!bad) {
        pos_ = static_cast<size_t>(quote + 1 - in_.data());
        return true;
      }
      // Walk the escapes up to and past the first quote that ends the string.
      while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"') {
          pos_ = static_cast<size_t>(p + 1 - in_.data());
          return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
          ++p;
          continue;
        }
        if (p + 1 >= end) return false;
        switch (p[1]) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            p += 2;
            break;
          case 'u':
            if (end - p < 6 || !isHex(p[2]) || !isHex(p[3]) || !isHex(p[4]) || !isHex(p[5])) return false;
            p += 6;
            break;
          default:
            return false;
        }
      }
      return false;
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    take('[');
    space();
    if (take(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      space();
      if (take(']')) return true;
      if (!take(',')) return false;
      space();
    }
  }

  bool object(int depth) {
    if (depth > kMaxDepth) return false;
    take('{');
    space();
    if (take('}')) return true;
    // Members are written in document order; when sorting is asked for and
    // they are not in order already, the written segment is rearranged.
    struct written {
      std::string key;
      size_t start, end;  // of "key":value in out_
    };
    std::vector<written> seg;
    bool ordered = true;
    const size_t objStart = out_ ? out_->size() : 0;
    for (;;) {
      const size_t keyStart = pos_;
      if (pos_ >= in_.size() || in_[pos_] != '"' || !string()) return false;
      const std::string_view rawKey = in_.substr(keyStart, pos_ - keyStart);
      const size_t memberStart = out_ ? out_->size() : 0;
      emit(rawKey);
      space();
      if (!take(':')) return false;
      space();
      if (!value(depth)) return false;
      if (out_ && sort_) {
        std::string key;
        if (!decodeKey(rawKey, key)) return false;
        if (!seg.empty() && !(seg.back().key < key)) ordered = false;
        seg.push_back({std::move(key), memberStart, out_->size()});
      }
      space();
      if (pos_ < in_.size() && in_[pos_] == '}') {
        ++pos_;
        break;
      }
      if (!take(',')) return false;
      space();
    }
    if (out_ && sort_ && !ordered) {
      std::stable_sort(seg.begin(), seg.end(), [](const written& a, const written& b) { return a.key < b.key; });
      const std::string body = out_->substr(objStart);
      out_->resize(objStart);
      bool first = true;
      for (size_t i = 0; i < seg.size(); ++i) {
        if (i + 1 < seg.size() && seg[i + 1].key == seg[i].key) continue;  // the last one wins
        if (!first) out_->push_back(',');
        first = false;
        out_->append(body, seg[i].start - objStart, seg[i].end - seg[i].start);
      }
    }
    emit('}');
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string* out_;
  bool sort_;
};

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
      ++i;  // white space between tokens
      continue;
    }
    size_t close = i + 1;
    while (close < n && v[close] != '"') close += v[close] == '\\' ? 2 : 1;
    out.append(v.data() + i, std::min(close + 1, n) - i);
    i = close + 1;
  }
}

}  // namespace

base::Result<std::vector<RawMember>> SortedMembers(std::string_view object) {
  std::vector<RawMember> got;
  reader rd(object, nullptr, false);
  if (!rd.members(got)) return base::Fail(errInvalidJSON);
  return got;
}

base::Result<std::vector<std::string_view>> ArrayElements(std::string_view array) {
  std::vector<std::string_view> got;
  reader rd(array, nullptr, false);
  if (!rd.elements(got)) return base::Fail(errInvalidJSON);
  return got;
}

base::Status AppendCompact(std::string& out, std::string_view value, bool sorted) {
  const size_t start = out.size();
  reader rd(value, &out, sorted);
  if (!rd.whole()) {
    out.resize(start);
    return base::Fail(errInvalidJSON);
  }
  return base::Ok();
}

base::Status AppendObject(std::string& out, const std::vector<RawMember>& members, bool sorted) {
  out.push_back('{');
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out.push_back(',');
    base::AppendJSONString(out, members[i].key, false);
    out.push_back(':');
    if (sorted) {
      if (auto st = AppendCompact(out, members[i].value, true); !st) return st;
    } else {
      appendChecked(out, members[i].value);
    }
  }
  out.push_back('}');
  return base::Ok();
}

namespace {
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
  auto it = members.begin() + (lowerBound(members, key) - members.cbegin());
  if (it != members.end() && it->key == key) {
    it->value = value;
    return;
  }
  members.insert(it, {std::string(key), value});
}

std::optional<std::string> StringValue(std::string_view raw) {
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  auto k = Key(raw);
  if (!k) return std::nullopt;
  return std::move(*k);
}

}  // namespace tarnwick::jsonscan
