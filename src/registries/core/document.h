#pragma once
// Typed reads of a registry's decoded JSON document. Registries add members
// freely, so unknown members are ignored and a missing (or null) member
// reads as the empty value; but a member of the wrong JSON type is a
// document we do not understand, and the first such member fails the whole
// operation rather than being read as empty.
//
//   core::Document doc(body);
//   core::Fields info = doc.Root().Object("info");
//   std::string name = info.Text("name");
//   if (!doc.Ok()) return base::Fail(doc.Err());
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/result.h"

namespace tarnwick::core {

class Document;

// The members of one JSON object (or of nothing, when the value was missing
// or null). Cheap to copy; valid while its Document and value live.
class Fields {
 public:
  std::string Text(std::string_view key) const;
  int64_t Int(std::string_view key) const;
  bool Bool(std::string_view key) const;
  // Present with a value other than null.
  bool Has(std::string_view key) const;
  std::vector<std::string> Texts(std::string_view key) const;
  // An object of texts, in document order; an empty list reads as an empty
  // object (PHP encodes both alike).
  std::vector<std::pair<std::string, std::string>> TextMap(std::string_view key) const;
  Fields Object(std::string_view key) const;
  std::vector<Fields> Objects(std::string_view key) const;
  // An object of objects (keys are data), in document order.
  std::vector<std::pair<std::string, Fields>> ObjectMap(std::string_view key) const;
  // An object whose values are lists of objects, in document order.
  std::vector<std::pair<std::string, std::vector<Fields>>> ObjectsMap(std::string_view key) const;
  // An object whose values are lists of texts, as a JSON object.
  boost::json::object TextListMap(std::string_view key) const;
  // An object of any values, as decoded (empty when missing).
  boost::json::object AnyObject(std::string_view key) const;
  // The member as decoded, whatever its type; null when missing.
  const boost::json::value& Raw(std::string_view key) const;

 private:
  friend class Document;
  Fields(const boost::json::value* v, Document* doc, std::string path);
  const boost::json::value* member(std::string_view key) const;
  // The member when it has the wanted kind; null (and the failure noted)
  // when it has another.
  const boost::json::value* typed(std::string_view key, boost::json::kind want) const;
  Fields child(const boost::json::value* v, std::string path) const;
  std::vector<Fields> list(const boost::json::value* v, const std::string& path) const;

  const boost::json::value* v_ = nullptr;  // an object or null
  Document* doc_ = nullptr;
  std::string path_;
};

class Document {
 public:
  // The root must be an object (or null).
  explicit Document(const boost::json::value& root);
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Fields Root();
  // A list whose elements are objects, when the root is one.
  std::vector<Fields> RootObjects();
  bool Ok() const { return !failed_; }
  const base::Error& Err() const { return err_; }
  base::Status Status() const;

 private:
  friend class Fields;
  void mismatch(const boost::json::value& got, std::string_view path, std::string_view want);

  const boost::json::value& rootValue_;
  Fields root_;
  bool failed_ = false;
  base::Error err_;
};

}  // namespace tarnwick::core
