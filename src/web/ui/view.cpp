/*
 * Each setter stores one value in the view's mustache object under a key, passed through the
 * escaper that matches where the template puts it, and returns the view so calls chain. Setting a
 * key again replaces the earlier value. Set and List nest other views by moving their data in, so
 * nested records cost no deep copy.
 */
#include "web/ui/view.h"

#include "web/ui/escape.h"

namespace tarnwick::web {

using kainjow::mustache::data;

View& View::Text(const std::string& key, std::string_view raw) {
  data_[key] = data(EscapeHTML(raw));
  return *this;
}

View& View::Attr(const std::string& key, std::string_view raw) {
  data_[key] = data(EscapeAttr(raw));
  return *this;
}

View& View::URL(const std::string& key, std::string_view raw) {
  data_[key] = data(EscapeURLAttr(raw));
  return *this;
}

View& View::Segment(const std::string& key, std::string_view raw) {
  data_[key] = data(EscapePathSegment(raw));
  return *this;
}

View& View::Script(const std::string& key, std::string_view raw) {
  data_[key] = data(EscapeScriptString(raw));
  return *this;
}

View& View::ScriptJSON(const std::string& key, std::string_view json) {
  data_[key] = data(EscapeScriptJSON(json));
  return *this;
}

View& View::Markup(const std::string& key, std::string markup) {
  data_[key] = data(std::move(markup));
  return *this;
}

View& View::Flag(const std::string& key, bool on) {
  data_[key] = data(on);
  return *this;
}

// The sub-view's object becomes a nested section, so a template's section for this key reads the
// sub-view's keys inside it.
View& View::Set(const std::string& key, View sub) {
  data_[key] = std::move(sub.data_);
  return *this;
}

View& View::List(const std::string& key, std::vector<View> items) {
  data l(data::type::list);
  // The library only copies items in; its list is ours to fill, which
  // saves a deep copy of every row.
  auto& rows = const_cast<kainjow::mustache::list&>(l.list_value());
  rows.reserve(items.size());
  // Each row's data is moved out of items, which is taken by value, so only views the caller moved
  // in are emptied.
  for (View& v : items) rows.push_back(std::move(v.data_));
  data_[key] = std::move(l);
  return *this;
}

}  // namespace tarnwick::web
