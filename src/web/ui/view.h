#pragma once
// The record a template is rendered over. Every value enters through the
// setter for the place the template puts it, which escapes it for that
// place; the template engine escapes nothing, so a template reads plain
// {{Name}} wherever it inserts a value. Only Markup takes text as it is,
// and only for markup the view code itself built.
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

namespace tarnwick::web {

class View {
 public:
  View() : data_(kainjow::mustache::data::type::object) {}
  // The library's data moves without throwing but does not say so; saying
  // it here lets lists of views grow by moving rather than deep copies.
  View(View&& o) noexcept : data_(std::move(o.data_)) {}
  View& operator=(View&& o) noexcept {
    data_ = std::move(o.data_);
    return *this;
  }
  View(const View&) = default;
  View& operator=(const View&) = default;

  // Text between tags (EscapeHTML).
  View& Text(const std::string& key, std::string_view raw);
  // A quoted attribute value (EscapeAttr): class names, titles, data-*.
  View& Attr(const std::string& key, std::string_view raw);
  // A URL for href, src or content (EscapeURLAttr): unsafe schemes go nowhere.
  View& URL(const std::string& key, std::string_view raw);
  // One URL path segment (EscapePathSegment): a name or version inside a link.
  View& Segment(const std::string& key, std::string_view raw);
  // A JSON string literal inside a <script> (EscapeScriptString).
  View& Script(const std::string& key, std::string_view raw);
  // An encoded JSON text inside a <script> (EscapeScriptJSON).
  View& ScriptJSON(const std::string& key, std::string_view json);
  // Markup built by the view code from escaped parts; never outside text.
  View& Markup(const std::string& key, std::string markup);
  // A section that renders when set and its inverse when not.
  View& Flag(const std::string& key, bool on);
  View& Set(const std::string& key, View sub);
  // A section repeated per item; an empty list renders the inverse section.
  View& List(const std::string& key, std::vector<View> items);

  const kainjow::mustache::data& Data() const { return data_; }

 private:
  kainjow::mustache::data data_;
};

}  // namespace tarnwick::web
