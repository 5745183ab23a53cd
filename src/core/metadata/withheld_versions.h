#pragma once
// The versions a cooldown withholds from one document. Each is logged at
// debug as it is withheld, and when the document is done (the object goes
// away) one info line says how many: a package with hundreds of young
// versions, asked for by every install, costs one line at info, not
// hundreds.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tarnwick::handler {

class withheldVersions {
 public:
  // subject names the document: {"package", name}, {"crate", name}, ...
  withheldVersions(base::Logger log, std::string_view ecosystem, base::Attr subject);
  ~withheldVersions();
  withheldVersions(const withheldVersions&) = delete;
  withheldVersions& operator=(const withheldVersions&) = delete;

  // One withheld version: msg and attrs at debug.
  void add(std::string_view msg, std::initializer_list<base::Attr> attrs);

 private:
  base::Logger log_;
  std::string ecosystem_;
  base::Attr subject_;
  int64_t count_ = 0;
};

}  // namespace tarnwick::handler
