/*
 * Parses the plain texts a CRAN site serves into fields, dependency lists and archived version
 * numbers. parseDescription folds each field's continuation lines into one value and stores it
 * through the member table in field. parseDependencyField splits a field with commaEntries and
 * strips the requirement's parentheses with trimParens. archiveVersions scans a directory listing
 * for tarball names. None of these functions touch shared state, so they can be called in any
 * order.
 */
#include "registries/cran/description.h"

#include <algorithm>

#include <re2/re2.h>

#include "base/text.h"
#include "registries/core/lines.h"

namespace tarnwick::cran {

namespace {

// Maps a DESCRIPTION field name to the matching member of d through a table of member pointers,
// checked in table order with a case-sensitive comparison. An unlisted name yields nullptr, and
// the caller drops that value.
std::string* field(descriptionFields& d, std::string_view name) {
  struct entry {
    std::string_view name;
    std::string descriptionFields::*member;
  };
  static constexpr entry kFields[] = {
      {"Package", &descriptionFields::Package},       {"Version", &descriptionFields::Version},
      {"Title", &descriptionFields::Title},           {"License", &descriptionFields::License},
      {"URL", &descriptionFields::URL},               {"BugReports", &descriptionFields::BugReports},
      {"Author", &descriptionFields::Author},         {"Maintainer", &descriptionFields::Maintainer},
      {"Depends", &descriptionFields::Depends},       {"Imports", &descriptionFields::Imports},
      {"Suggests", &descriptionFields::Suggests},     {"LinkingTo", &descriptionFields::LinkingTo},
      {"Published", &descriptionFields::Published},   {"NeedsCompilation", &descriptionFields::NeedsCompilation},
  };
  for (const entry& e : kFields) {
    if (e.name == name) return &(d.*e.member);
  }
  return nullptr;
}

std::string_view trimParens(std::string_view s) {
  // Strips every leading and trailing '(' or ')'; "(>= 1.0)" becomes ">= 1.0". An empty input or
  // one made only of parentheses finds no position and returns empty.
  size_t b = s.find_first_not_of("()");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of("()") - b + 1);
}

}  // namespace

// Cuts at each comma and keeps only the parts that are non-empty after trimming, so "a, b,,c,"
// gives {"a","b","c"}. The views point into s, so s must outlive them.
std::vector<std::string_view> commaEntries(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t comma = s.find(',');
    if (std::string_view part = base::TrimSpace(s.substr(0, comma)); !part.empty()) out.push_back(part);
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

descriptionFields parseDescription(std::string_view text) {
  descriptionFields out;
  std::string name, value;
  auto complete = [&] {
    // Flushes the field being collected. An unknown or empty name is dropped, and a repeated field
    // overwrites the earlier value, so the last one wins.
    if (std::string* f = name.empty() ? nullptr : field(out, name)) *f = base::TrimSpace(value);
    name.clear();
    value.clear();
  };
  core::ForEachLine(text, [&](std::string_view line) {
    if (line.empty()) return;
    // A line starting with a space or tab continues the previous value; "Depends: R (>= 3.5),\n
    // methods" gives "R (>= 3.5), methods".
    if (line[0] == ' ' || line[0] == '\t') {
      // Continuation lines are joined with one space; before the first
      // field they feed a value without a name, which is dropped.
      if (!value.empty()) value += ' ';
      value += base::TrimSpace(line);
      return;
    }
    size_t colon = line.find(':');
    // A non-indented line without a colon is skipped and leaves the current field open, so later
    // continuation lines still join it.
    if (colon == std::string_view::npos) return;
    // The previous field must be stored before name and value are overwritten by the new one.
    complete();
    name = base::TrimSpace(line.substr(0, colon));
    value = base::TrimSpace(line.substr(colon + 1));
  });
  // The last field has no following field line to flush it, so it is stored here.
  complete();
  return out;
}

std::vector<std::string> archiveVersions(std::string_view listing, std::string_view name) {
  // The name is quoted, so a name can only ever match itself; the pattern
  // is not anchored, so "xdata.table_1.0.tar.gz" also matches "data.table".
  RE2 pattern(RE2::QuoteMeta(name) + R"(_([0-9]+\.[0-9]+[0-9.-]*)\.tar\.gz)");
  std::vector<std::string> out;
  re2::StringPiece rest(listing.data(), listing.size());
  std::string version;
  // FindAndConsume moves rest past each match, so every tarball in the listing is visited;
  // "data.table_1.14.2.tar.gz" yields "1.14.2".
  while (RE2::FindAndConsume(&rest, pattern, &version)) {
    // A linear search drops repeated versions and keeps the first-seen order; this costs quadratic
    // time in the number of distinct versions.
    if (std::find(out.begin(), out.end(), version) == out.end()) out.push_back(version);
  }
  return out;
}

std::vector<core::Dependency> parseDependencyField(std::string_view field, std::string_view scope) {
  static const RE2 entry(R"(([a-zA-Z][a-zA-Z0-9.]*)\s*(\([^)]+\))?)");
  std::vector<core::Dependency> out;
  for (std::string_view part : commaEntries(field)) {
    std::string name, req;
    // The unanchored match takes a name and an optional parenthesised requirement; "Rcpp (>= 1.0)"
    // gives name "Rcpp" and req "(>= 1.0)". Parts with no name-like text and the R entry itself
    // are skipped.
    if (!RE2::PartialMatch(part, entry, &name, &req) || name == "R") continue;
    // The requirement is stored without its parentheses, and the last field is true only when
    // scope equals core::Scope::Optional.
    out.push_back({std::move(name), std::string(trimParens(req)), std::string(scope), scope == core::Scope::Optional});
  }
  return out;
}

}  // namespace tarnwick::cran
