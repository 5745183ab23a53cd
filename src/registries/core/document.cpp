/*
 * Wraps a parsed JSON value for typed reading. Fields is a view of one object plus a dotted path,
 * and its getters return a zero value for an absent or null member. When a member has another
 * type, the getter records a mismatch on the owning Document. Only the first mismatch is kept, as
 * text such as "json: cannot unmarshal string into a.b of type integer"; later reads carry on with
 * zero values, so callers read everything and ask the Document once at the end. Child views and
 * list elements share the same Document and extend the path, for example "files[2].attrs". Views
 * hold raw pointers, so the JSON value and the Document must outlive them.
 */
#include "registries/core/document.h"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace tarnwick::core {

namespace json = boost::json;

namespace {

const json::value& nullValue() {
  // A lasting null that Raw can return by reference when a member is missing.
  static const json::value v;
  return v;
}

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    // int64, uint64 and double all report as "number".
    default: return "number";
  }
}

std::string join(std::string_view path, std::string_view key) {
  // Example: "" and "name" give "name"; "scm" and "url" give "scm.url".
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

}  // namespace

Document::Document(const json::value& root) : rootValue_(root), root_(nullptr, this, "") {
  // root_ stays a null view unless the root is an object, so any other root reads as empty.
  if (root.is_object()) root_.v_ = &root;
}

Fields Document::Root() {
  // The mismatch is reported only when Root is asked for; a null root is taken as an empty
  // document.
  if (!rootValue_.is_object() && !rootValue_.is_null()) mismatch(rootValue_, "document", "object");
  return root_;
}

std::vector<Fields> Document::RootObjects() {
  std::vector<Fields> out;
  const json::array* a = rootValue_.if_array();
  if (!a) {
    if (!rootValue_.is_null()) mismatch(rootValue_, "document", "array");
    return out;
  }
  out.reserve(a->size());
  // Each element goes through child, so null elements become empty views and non-objects record a
  // mismatch under a path like "[3]".
  for (size_t i = 0; i < a->size(); ++i) out.push_back(root_.child(&(*a)[i], fmt::format("[{}]", i)));
  return out;
}

base::Status Document::Status() const {
  if (failed_) return base::Fail(err_);
  return base::Ok();
}

void Document::mismatch(const json::value& got, std::string_view path, std::string_view want) {
  // The first mismatch wins; later ones are ignored so the error names the earliest failure.
  if (failed_) return;
  failed_ = true;
  err_ = base::Error::New(fmt::format("json: cannot unmarshal {} into {} of type {}", kindName(got), path, want));
}

Fields::Fields(const json::value* v, Document* doc, std::string path) : v_(v), doc_(doc), path_(std::move(path)) {}

Fields Fields::child(const json::value* v, std::string path) const {
  Fields f(nullptr, doc_, std::move(path));
  // A missing or null value gives an empty view, which returns zero values for every key without
  // failing.
  if (v == nullptr || v->is_null()) return f;
  if (!v->is_object()) {
    doc_->mismatch(*v, f.path_, "object");
    return f;
  }
  f.v_ = v;
  return f;
}

const json::value* Fields::member(std::string_view key) const {
  if (v_ == nullptr) return nullptr;
  // v_ is only ever set to an object, so get_object holds here.
  const json::object& o = v_->get_object();
  auto it = o.find(key);
  // A null member is treated exactly like a missing one by every getter.
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

const json::value* Fields::typed(std::string_view key, json::kind want) const {
  const json::value* m = member(key);
  if (m == nullptr) return nullptr;
  const bool number = want == json::kind::int64;
  // An integer request accepts both signed and unsigned integers; a double fails.
  const bool ok = number ? (m->is_int64() || m->is_uint64()) : m->kind() == want;
  if (!ok) {
    std::string_view wantName = want == json::kind::string ? "string"
                                : want == json::kind::bool_ ? "bool"
                                : want == json::kind::array ? "array"
                                : want == json::kind::object ? "object"
                                                             : "integer";
    // A fractional number read as an integer reports itself as a number.
    doc_->mismatch(*m, join(path_, key), wantName);
    return nullptr;
  }
  return m;
}

std::string Fields::Text(std::string_view key) const {
  const json::value* m = typed(key, json::kind::string);
  return m ? std::string(m->get_string()) : std::string();
}

int64_t Fields::Int(std::string_view key) const {
  const json::value* m = typed(key, json::kind::int64);
  if (m == nullptr) return 0;
  if (m->is_int64()) return m->get_int64();
  // An unsigned value above INT64_MAX, such as 2^63, cannot fit and is reported as a number into
  // int64.
  if (m->get_uint64() > static_cast<uint64_t>(INT64_MAX)) {
    doc_->mismatch(*m, join(path_, key), "int64");
    return 0;
  }
  return static_cast<int64_t>(m->get_uint64());
}

bool Fields::Bool(std::string_view key) const {
  const json::value* m = typed(key, json::kind::bool_);
  return m ? m->get_bool() : false;
}

bool Fields::Has(std::string_view key) const { return member(key) != nullptr; }

std::vector<std::string> Fields::Texts(std::string_view key) const {
  std::vector<std::string> out;
  const json::value* m = typed(key, json::kind::array);
  if (m == nullptr) return out;
  const json::array& a = m->get_array();
  out.reserve(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // Nulls become empty strings so that indexes are kept; one element of another type discards
    // the whole list.
    if (a[i].is_null()) {
      out.emplace_back();
    } else if (a[i].is_string()) {
      out.emplace_back(a[i].get_string());
    } else {
      doc_->mismatch(a[i], fmt::format("{}[{}]", join(path_, key), i), "string");
      return {};
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Fields::TextMap(std::string_view key) const {
  std::vector<std::pair<std::string, std::string>> out;
  // PHP writes an empty map as an empty list, so registries written in it
  // serve [] for a map with no entries.
  if (const json::value* v = member(key); v != nullptr && v->is_array() && v->get_array().empty()) return out;
  const json::value* m = typed(key, json::kind::object);
  if (m == nullptr) return out;
  for (const auto& kv : m->get_object()) {
    if (kv.value().is_null()) {
      out.emplace_back(std::string(kv.key()), std::string());
    } else if (kv.value().is_string()) {
      out.emplace_back(std::string(kv.key()), std::string(kv.value().get_string()));
    } else {
      // The path names the entry's own key, as in "require.php".
      doc_->mismatch(kv.value(), join(join(path_, key), kv.key()), "string");
      return {};
    }
  }
  return out;
}

// A missing member gives an empty view; a non-object records a mismatch.
Fields Fields::Object(std::string_view key) const { return child(member(key), join(path_, key)); }

std::vector<Fields> Fields::list(const json::value* v, const std::string& path) const {
  std::vector<Fields> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) {
    doc_->mismatch(*v, path, "array");
    return out;
  }
  const json::array& a = v->get_array();
  out.reserve(a.size());
  // Elements that are not objects record a mismatch with their index in the path.
  for (size_t i = 0; i < a.size(); ++i) out.push_back(child(&a[i], fmt::format("{}[{}]", path, i)));
  return out;
}

std::vector<Fields> Fields::Objects(std::string_view key) const { return list(member(key), join(path_, key)); }

std::vector<std::pair<std::string, std::vector<Fields>>> Fields::ObjectsMap(std::string_view key) const {
  std::vector<std::pair<std::string, std::vector<Fields>>> out;
  const json::value* m = typed(key, json::kind::object);
  if (m == nullptr) return out;
  for (const auto& kv : m->get_object()) {
    // Each value must be a list of objects; a null value gives an empty list. Unlike TextMap, an
    // empty [] in place of the map is a mismatch here.
    out.emplace_back(std::string(kv.key()), list(&kv.value(), join(join(path_, key), kv.key())));
  }
  return out;
}

std::vector<std::pair<std::string, Fields>> Fields::ObjectMap(std::string_view key) const {
  std::vector<std::pair<std::string, Fields>> out;
  const json::value* m = typed(key, json::kind::object);
  if (m == nullptr) return out;
  for (const auto& kv : m->get_object()) {
    out.emplace_back(std::string(kv.key()), child(&kv.value(), join(join(path_, key), kv.key())));
  }
  return out;
}

json::object Fields::TextListMap(std::string_view key) const {
  const json::value* m = typed(key, json::kind::object);
  if (m == nullptr) return {};
  const std::string path = join(path_, key);
  for (const auto& kv : m->get_object()) {
    // Null values are allowed; they stay in the object that is returned.
    if (kv.value().is_null()) continue;
    if (!kv.value().is_array()) {
      doc_->mismatch(kv.value(), join(path, kv.key()), "array");
      return {};
    }
    for (const json::value& e : kv.value().get_array()) {
      if (!e.is_string() && !e.is_null()) {
        doc_->mismatch(e, join(path, kv.key()) + "[]", "string");
        return {};
      }
    }
  }
  // Only validated here; the object comes back as the document holds it, nulls included.
  return m->get_object();
}

json::object Fields::AnyObject(std::string_view key) const {
  // Only the member's own type is checked, never its contents.
  const json::value* m = typed(key, json::kind::object);
  return m ? m->get_object() : json::object();
}

const json::value& Fields::Raw(std::string_view key) const {
  // No type check at all, so Raw never records a mismatch.
  const json::value* m = member(key);
  return m ? *m : nullValue();
}

}  // namespace tarnwick::core
