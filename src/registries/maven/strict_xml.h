#pragma once
// A strict reading of a small XML document by element paths, for the
// documents of a Maven repository that must be well-formed (the version
// list) or are read whole (a POM's developers). Only the predefined and
// character entities are known: an undefined one fails, a declared one is
// refused before anything is expanded, and no external DTD or entity is
// ever read. A declared encoding other than UTF-8 fails instead of being
// converted.
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnwick::maven {

// Local names from the root's child down ("versioning", "versions",
// "version"); the root's own name is not in it, so any root is accepted.
using XMLPath = std::span<const std::string>;

struct XMLVisitor {
  std::function<void(XMLPath)> start;
  // text: the character data directly inside the element, as written.
  std::function<void(XMLPath, std::string_view text)> end;
};

base::Status readStrictXML(std::string_view doc, const XMLVisitor& v);

}  // namespace tarnwick::maven
