#include "net/header.h"

#include <algorithm>
#include <array>

namespace tarnwick::net {

namespace {

// Token characters by byte: names are checked on every field of every
// request and reply, so a lookup beats a chain of comparisons.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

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

std::string CanonicalHeaderKey(std::string_view name) {
  // One pass that checks and rewrites together: every field of every
  // request and reply comes through here.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (!isTokenChar(c)) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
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
  fields_.emplace_back(CanonicalHeaderKey(name), std::string(value));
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
