/*
 * Builds a Record as a flat list of entries, each appended under a key view by one setter. Text
 * values are escaped by the escape.h function that matches the setter when they are set, so
 * rendering only copies them; Markup is kept as given. Nothing is replaced: setting a key again
 * appends another entry, and find returns the newest one.
 */
#include "web/ui/record.h"

#include "web/ui/escape.h"

namespace tarnwick::web {

Record::entry& Record::add(std::string_view key, kind what) {
  // Most records are rows of a handful of entries: one allocation for them.
  if (entries_.empty()) entries_.reserve(8);
  entry& e = entries_.emplace_back();
  e.key = key;
  e.what = what;
  return e;
}

const Record::entry* Record::find(std::string_view key) const {
  // Names are short: compared in place rather than through memcmp.
  auto same = [key](std::string_view k) {
    if (k.size() != key.size()) return false;
    for (size_t i = 0; i < k.size(); ++i) {
      if (k[i] != key[i]) return false;
    }
    return true;
  };
  // Scanning from the back makes the newest entry win. Keys set as "A", then "B", then "A" again
  // are found at the third entry.
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (same(it->key)) return &*it;
  }
  return nullptr;
}

Record& Record::Text(std::string_view key, std::string_view raw) {
  add(key, kind::text).text = EscapeHTML(raw);
  return *this;
}

Record& Record::Attr(std::string_view key, std::string_view raw) {
  add(key, kind::text).text = EscapeAttr(raw);
  return *this;
}

Record& Record::URL(std::string_view key, std::string_view raw) {
  add(key, kind::text).text = EscapeURLAttr(raw);
  return *this;
}

Record& Record::Segment(std::string_view key, std::string_view raw) {
  add(key, kind::text).text = EscapePathSegment(raw);
  return *this;
}

Record& Record::Script(std::string_view key, std::string_view raw) {
  add(key, kind::text).text = EscapeScriptString(raw);
  return *this;
}

Record& Record::ScriptJSON(std::string_view key, std::string_view json) {
  add(key, kind::text).text = EscapeScriptJSON(json);
  return *this;
}

// Not escaped: the caller must build markup only from parts it has already escaped.
Record& Record::Markup(std::string_view key, std::string markup) {
  add(key, kind::text).text = std::move(markup);
  return *this;
}

Record& Record::Flag(std::string_view key, bool on) {
  add(key, kind::flag).on = on;
  return *this;
}

// An object entry keeps its sub-record as the single element of items, so object and list entries
// share one field.
Record& Record::Set(std::string_view key, Record sub) {
  add(key, kind::object).items.push_back(std::move(sub));
  return *this;
}

Record& Record::List(std::string_view key, std::vector<Record> items) {
  add(key, kind::list).items = std::move(items);
  return *this;
}

}  // namespace tarnwick::web
