#pragma once
// HTTP header fields as Go keeps them: names are stored in canonical form
// ("Content-Type"), compared without regard to case, and one name may carry
// several values in order. Field order across names is kept as added, so a
// relayed response goes out in the order it came in.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tarnwick::net {

// Go's textproto.CanonicalMIMEHeaderKey: the first letter and every letter
// after a hyphen upper-cased, the rest lower-cased. A name holding a space or
// a byte that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name with this one, at the place of the first.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  void clear() {
    fields_.clear();
    odd_names_ = false;
  }
  // Every name is a token, so a writer need not check them one by one.
  bool NamesAreTokens() const { return !odd_names_; }

 private:
  std::vector<Field> fields_;
  bool odd_names_ = false;  // a name that is not a token was added
};

// base::EqualFoldASCII under the name older code here calls it by; new code
// calls base's directly.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) { return base::EqualFoldASCII(a, b); }

// A non-empty run of token characters: what a field name or a method may be.
bool IsToken(std::string_view s);

// s without the spaces and tabs around it (a field value's optional white space).
std::string_view TrimOWS(std::string_view s);

}  // namespace tarnwick::net
