#pragma once
// A lighter record for a block rendered on every request (the runtime
// section): the same setters and escaping as View, but a flat list of
// entries keyed by the template's names instead of the library's generic
// data, which spends more on building its maps than the block costs to
// write. A Record is rendered by a CompiledTemplate, never by the library.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::web {

class Record {
 public:
  // Keys are the template's names written as string literals in the view
  // code: a record keeps only a view of them.
  Record& Text(std::string_view key, std::string_view raw);
  Record& Attr(std::string_view key, std::string_view raw);
  Record& URL(std::string_view key, std::string_view raw);
  Record& Segment(std::string_view key, std::string_view raw);
  Record& Script(std::string_view key, std::string_view raw);
  Record& ScriptJSON(std::string_view key, std::string_view json);
  Record& Markup(std::string_view key, std::string markup);
  Record& Flag(std::string_view key, bool on);
  Record& Set(std::string_view key, Record sub);
  Record& List(std::string_view key, std::vector<Record> items);

 private:
  friend class CompiledTemplate;
  enum class kind : uint8_t { text, flag, object, list };
  struct entry {
    std::string_view key;
    kind what = kind::text;
    bool on = false;
    std::string text;
    std::vector<Record> items;  // one for an object
  };
  entry& add(std::string_view key, kind what);
  // The entry set last under key, as a later set replaces an earlier one.
  const entry* find(std::string_view key) const;

  std::vector<entry> entries_;
};

}  // namespace tarnwick::web
