#include "net/header.h"

#include <algorithm>
#include <array>

namespace tarnwick::net {

namespace {

// Token characters by byte: names are checked on every field of every
// request and reply, so a lookup beats a chain of comparisons.
constexpr base::ByteSet kTokenChars = base::AlnumByteSet("!#$%&'*+-.^_`|~");

inline bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

namespace {

// Each byte's canonical form at the start of a word and inside one; 0 for a
// byte that is not a token character. One lookup per byte does the check
// and the rewrite at once: every field of every request and reply comes
// through here.
constexpr auto kCanonical = [] {
  std::array<std::array<char, 256>, 2> t{};  // [0]: inside a word, [1]: first of one
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChars[c]) continue;
    char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    t[0][c] = lower;
    t[1][c] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  }
  return t;
}();

// Writes name's canonical form into out, in place of what out held; false,
// with name kept as sent, when it is not a token.
bool canonicalInto(std::string& out, std::string_view name) {
  // The operation's own size argument is not used: g++ 12's library passes
  // the grown capacity there, not the size asked for, which read past the
  // name and left every name of 16 bytes or more as it was sent.
  out.resize_and_overwrite(name.size(), [name](char* p, size_t) {
    const size_t n = name.size();
    bool first = true;
    for (size_t i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      const char t = kCanonical[first][c];
      if (t == 0) return size_t{0};  // not a token: kept as sent
      p[i] = t;
      first = c == '-';
    }
    return n;
  });
  if (out.size() != name.size()) {
    out.assign(name);
    return false;
  }
  return !name.empty();
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  canonicalInto(out, name);
  return out;
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFoldASCII(f.first, name)) return f.second;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (base::EqualFoldASCII(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Header::Add(std::string_view name, std::string_view value) {
  // Room for a typical request's or reply's fields at once, rather than
  // growing through 1, 2 and 4 and moving every field each time.
  if (fields_.capacity() == 0) fields_.reserve(8);
  // Built where it is stored: no temporaries to move and destroy.
  Field& f = fields_.emplace_back();
  if (!canonicalInto(f.first, name)) odd_names_ = true;
  f.second.assign(value);
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  it->second.assign(value);
  auto first = it - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + first + 1, fields_.end(),
                               [&](const Field& f) { return base::EqualFoldASCII(f.first, name); }),
                fields_.end());
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

}  // namespace tarnwick::net
