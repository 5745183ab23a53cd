// The settings reference (docs/configuration.md) against the configuration
// itself: every key the file reader knows and every variable the loader
// reads has its row, with the variable beside the key it sets.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "config/fields.h"

namespace tarnwick::config {
namespace {

// A visitor that accepts any key and field and does nothing; it exists so the Record concept can
// ask whether a fields overload can walk a type.
struct keyProbe {
  template <class F>
  void operator()(std::string_view, F&) {}
};

// True for any type that fields can walk with a visitor; flatten uses it to tell nested records,
// and collections of records, from plain values.
template <class T>
concept Record = requires(keyProbe& p, T& r) { fields(p, r); };

// Reported as the element type of every type that is neither a vector nor a string-keyed map, so
// Record<E> can be asked of every field type.
struct notACollection {};

template <class T>
struct elementOf {
  using type = notACollection;
};
template <class T>
struct elementOf<std::vector<T>> {
  using type = T;
};
// Only maps keyed by std::string count; a map with any other key type gets notACollection.
template <class T>
struct elementOf<std::map<std::string, T>> {
  using type = T;
};

// Chooses the value EachVariableSetsTheKeyItNames sets for a key; Collection also covers every
// type flatten does not name, such as string maps.
enum class Kind { Text, Bool, List, Collection };

struct Leaf {
  Kind kind;
  std::string value;
};

// These overloads turn a field into a string so defaults and loaded values can be compared by
// text.
std::string show(const std::string& s) { return s; }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(const std::vector<std::string>& v) {
  std::string out;
  // Each item gets a trailing comma: {"a","b"} gives "a,b," and an empty list gives "".
  for (const std::string& s : v) out += s + ",";
  return out;
}
template <class V>
std::string show(const std::map<std::string, V>& m) {
  std::string out;
  // Values are shown through the overloads above: {"x": true} gives "x=true;".
  for (const auto& [k, v] : m) out += k + "=" + show(v) + ";";
  return out;
}

// Every key of the record as the file writes it, with its value. The fields
// of a map's or a list's records are named under "<key>.*." and "<key>[].".
struct flatten {
  // The dot-terminated path of the enclosing records; empty at the top level.
  std::string prefix;
  // Not owned; every nested flatten shares it, so all keys land in one map.
  std::map<std::string, Leaf>* out;

  template <class T>
  void operator()(std::string_view key, T& field) {
    // With prefix "storage.retention." and key "default", path is "storage.retention.default".
    const std::string path = prefix + std::string(key);
    using E = typename elementOf<T>::type;
    if constexpr (Record<T>) {
      flatten inner{path + ".", out};
      fields(inner, field);
    } else if constexpr (Record<E>) {
      (*out)[path] = {Kind::Collection, std::to_string(field.size())};
      // A default element is walked so the element's keys are listed even when the collection is
      // empty; their values are the element defaults, not those of real entries.
      E element{};
      // A vector "v" names its element keys "v[].name"; a map "m" names them "m.*.name".
      flatten inner{path + (std::is_same_v<T, std::vector<E>> ? "[]." : ".*."), out};
      fields(inner, element);
    } else if constexpr (std::is_same_v<T, std::string>) {
      (*out)[path] = {Kind::Text, field};
    } else if constexpr (std::is_same_v<T, bool>) {
      (*out)[path] = {Kind::Bool, show(field)};
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      (*out)[path] = {Kind::List, show(field)};
    } else {
      (*out)[path] = {Kind::Collection, show(field)};
    }
  }
};

// Keys depend only on the field types, so every Config yields the same key set; only the values
// differ.
std::map<std::string, Leaf> keysOf(Config c) {
  std::map<std::string, Leaf> out;
  flatten f{"", &out};
  fields(f, c);
  return out;
}

TEST(EnvSettings, EachVariableSetsTheKeyItNames) {
  const std::map<std::string, Leaf> defaults = keysOf(Default());
  std::set<std::string_view> seen;
  for (const EnvSetting& s : EnvSettings()) {
    // insert returns false for a variable already seen.
    EXPECT_TRUE(seen.insert(s.Variable).second) << s.Variable << " is listed twice";
    auto it = defaults.find(std::string(s.Key));
    ASSERT_NE(it, defaults.end()) << s.Variable << " names " << s.Key << ", which the file has no key for";
    std::string value;
    switch (it->second.kind) {
      case Kind::Text: value = "from-env"; break;
      // The opposite of the default, so the change shows: a default of "true" gets "0".
      case Kind::Bool: value = it->second.value == "true" ? "0" : "1"; break;
      case Kind::List: value = "a,b"; break;
      // FAIL returns from the test, so the load below never runs with an empty value.
      case Kind::Collection: FAIL() << s.Variable << " names " << s.Key << ", which no variable can set";
    }
    Config c = Default();
    // Only this variable is present; every other name reads as unset.
    c.LoadFromEnv([&](std::string_view name) -> std::optional<std::string> {
      if (name == s.Variable) return value;
      return std::nullopt;
    });
    std::vector<std::string> changed;
    for (const auto& [key, leaf] : keysOf(c)) {
      // at cannot miss here, since keysOf yields the same keys for every Config.
      if (leaf.value != defaults.at(key).value) changed.push_back(key);
    }
    // Exactly one key may change, and it must be the one the setting names.
    EXPECT_EQ(changed, std::vector<std::string>{std::string(s.Key)}) << s.Variable << "=" << value;
  }
}

// The rows of the reference's tables: the key in the first column, the
// variable (or a dash) in the second.
std::map<std::string, std::string> documentedRows(const std::string& text) {
  std::map<std::string, std::string> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only table rows whose first cell begins with a backtick; header and separator rows are
    // skipped.
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // The leading bar is skipped, then the line is split on bars: "| `a` | `B` |" gives the cells
    // "`a`" and "`B`"; the empty tail after the last bar ends the loop.
    for (std::string_view rest = std::string_view(line).substr(1); !rest.empty();) {
      size_t bar = rest.find('|');
      cells.emplace_back(base::TrimSpace(rest.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    if (cells.size() < 2) continue;
    // A cell that is not wrapped in backticks, such as a dash, becomes empty; so does "``", which
    // the size check rejects.
    auto unquote = [](const std::string& cell) {
      return cell.size() > 2 && cell.front() == '`' && cell.back() == '`' ? cell.substr(1, cell.size() - 2)
                                                                          : std::string();
    };
    // A later row for the same key replaces an earlier one.
    rows[unquote(cells[0])] = unquote(cells[1]);
  }
  return rows;
}

TEST(ConfigurationReference, HasARowForEverySetting) {
  const std::string path = std::string(TW_SOURCE_DIR) + "/docs/configuration.md";
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot read " << path;
  std::stringstream text;
  text << file.rdbuf();
  const std::map<std::string, std::string> rows = documentedRows(text.str());

  // The transparent comparator lets lookups by any string type find entries without building a
  // std::string.
  std::set<std::string, std::less<>> variables;
  for (const EnvSetting& s : EnvSettings()) {
    variables.emplace(s.Variable);
    auto row = rows.find(std::string(s.Key));
    if (row == rows.end()) {
      ADD_FAILURE() << s.Variable << " (key " << s.Key << ") is missing from docs/configuration.md";
    } else {
      EXPECT_EQ(row->second, s.Variable) << "the row of " << s.Key << " names the wrong variable";
    }
  }
  const std::map<std::string, Leaf> keys = keysOf(Default());
  // Element keys such as "x[].y" need rows too.
  for (const auto& [key, leaf] : keys) {
    EXPECT_TRUE(rows.contains(key)) << "the key " << key << " is missing from docs/configuration.md";
  }
  for (const auto& [key, variable] : rows) {
    EXPECT_TRUE(keys.contains(key)) << "docs/configuration.md documents " << key << ", which the file has no key for";
    // An empty variable, from a dash or an unquoted cell, means the key has no variable, so there
    // is nothing to check.
    if (!variable.empty()) {
      EXPECT_TRUE(variables.contains(variable)) << "docs/configuration.md documents " << variable << ", which is not read";
    }
  }
}

}  // namespace
}  // namespace tarnwick::config
