// Reading the configuration file. Both readers turn their document into one
// neutral tree, and a single walk over the record's fields lays that tree
// onto the defaults, so YAML and JSON accept the same keys in the same way:
// absent keys keep their defaults and unknown keys are ignored.
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>


#include <boost/json.hpp>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <unordered_map>

#include "base/file.h"
#include "base/text.h"
#include "config/config.h"
#include "config/fields.h"

namespace tarnwick::config {
namespace {

struct Node {
  enum class Kind { Null, Scalar, Bool, Number, Seq, Map };
  Kind kind = Kind::Null;
  std::string text;  // Scalar, Bool and Number
  bool boolean = false;
  std::vector<Node> items;                            // Seq
  std::vector<std::pair<std::string, Node>> members;  // Map, in document order
  int line = 0;                                       // 1-based, 0 when unknown

  const Node* member(std::string_view key) const {
    const Node* found = nullptr;
    for (const auto& [k, v] : members) {
      if (k == key) found = &v;  // the last of repeated keys wins
    }
    return found;
  }
};

std::string_view kindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Scalar: return "text";
    case Node::Kind::Bool: return "boolean";
    case Node::Kind::Number: return "number";
    case Node::Kind::Seq: return "list";
    case Node::Kind::Map: return "mapping";
  }
  return "value";
}

// ---- laying a tree onto the record ----

// The keys of one record's fields.
struct keyList {
  std::vector<std::string_view> keys;
  template <class F>
  void operator()(std::string_view key, F&) {
    keys.push_back(key);
  }
};

class Decoder {
 public:
  explicit Decoder(bool yaml) : yaml_(yaml) {}

  base::Status decodeRoot(const Node& n, Config& c) { return decodeRecord(n, "", c); }

  // The dotted paths of the keys no field took, each once.
  std::vector<std::string> unknownKeys() && { return std::move(unknown_); }

 private:
  // Error texts name the key and the kinds, never the value: a value may be
  // a secret.
  base::Error typeError(const Node& n, const std::string& path, std::string_view want) const {
    std::string msg;
    if (yaml_ && n.line > 0) msg = fmt::format("line {}: ", n.line);
    msg += fmt::format("{}: cannot read a {} as {}", path.empty() ? "document" : path, kindName(n.kind), want);
    return base::Error::New(std::move(msg));
  }

  static std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  struct Visitor {
    Decoder* d;
    const Node* node;
    const std::string* path;
    base::Status st;
    template <class F>
    void operator()(std::string_view key, F& field) {
      if (!st) return;
      const Node* child = node->member(key);
      if (!child) return;
      st = d->decode(*child, join(*path, key), field);
    }
  };

  template <class T>
  base::Status decodeRecord(const Node& n, const std::string& path, T& out) {
    if (n.kind == Node::Kind::Null) return base::Ok();
    if (n.kind != Node::Kind::Map) return base::Fail(typeError(n, path, "a mapping"));
    Visitor v{this, &n, &path, base::Ok()};
    fields(v, out);
    if (v.st) noteUnknownKeys(n, path, out);
    return v.st;
  }

  // Unknown keys stay ignored, but each is reported, so a misspelt section
  // (denylist: {pacakges: ...}) does not switch a policy off unseen.
  template <class T>
  void noteUnknownKeys(const Node& n, const std::string& path, T& out) {
    keyList k;
    fields(k, out);
    for (const auto& [key, value] : n.members) {
      if (std::find(k.keys.begin(), k.keys.end(), key) != k.keys.end()) continue;
      std::string full = join(path, key);
      if (std::find(unknown_.begin(), unknown_.end(), full) == unknown_.end()) unknown_.push_back(std::move(full));
    }
  }

  base::Status decode(const Node& n, const std::string& path, std::string& out) {
    if (n.kind == Node::Kind::Null) return base::Ok();
    // YAML writes every scalar as text, so 5 or true fill a text key too.
    if (n.kind == Node::Kind::Scalar || (yaml_ && (n.kind == Node::Kind::Bool || n.kind == Node::Kind::Number))) {
      out = n.text;
      return base::Ok();
    }
    return base::Fail(typeError(n, path, "text"));
  }

  base::Status decode(const Node& n, const std::string& path, bool& out) {
    if (n.kind == Node::Kind::Null) return base::Ok();
    if (n.kind == Node::Kind::Bool) {
      out = n.boolean;
      return base::Ok();
    }
    return base::Fail(typeError(n, path, "a boolean"));
  }

  // A Git upstream is either its URL alone or a record with url and repos.
  base::Status decode(const Node& n, const std::string& path, GitUpstream& out) {
    if (n.kind == Node::Kind::Scalar || (yaml_ && (n.kind == Node::Kind::Bool || n.kind == Node::Kind::Number))) {
      out = GitUpstream{n.text, {}};
      return base::Ok();
    }
    return decodeRecord(n, path, out);
  }

  template <class T>
    requires(!std::is_same_v<T, std::string> && !std::is_same_v<T, bool> && !std::is_same_v<T, GitUpstream>)
  base::Status decode(const Node& n, const std::string& path, T& out) {
    return decodeRecord(n, path, out);
  }

  template <class T>
  base::Status decode(const Node& n, const std::string& path, std::vector<T>& out) {
    if (n.kind == Node::Kind::Null) {
      out.clear();
      return base::Ok();
    }
    if (n.kind != Node::Kind::Seq) return base::Fail(typeError(n, path, "a list"));
    std::vector<T> items(n.items.size());
    for (size_t i = 0; i < n.items.size(); ++i) {
      if (auto st = decode(n.items[i], fmt::format("{}[{}]", path, i), items[i]); !st) return st;
    }
    out = std::move(items);
    return base::Ok();
  }

  template <class T>
  base::Status decode(const Node& n, const std::string& path, std::map<std::string, T>& out) {
    if (n.kind == Node::Kind::Null) {
      out.clear();
      return base::Ok();
    }
    if (n.kind != Node::Kind::Map) return base::Fail(typeError(n, path, "a mapping"));
    for (const auto& [k, v] : n.members) {
      T value{};
      if (auto it = out.find(k); it != out.end()) value = it->second;
      if (auto st = decode(v, join(path, k), value); !st) return st;
      out[k] = std::move(value);
    }
    return base::Ok();
  }

  bool yaml_;
  std::vector<std::string> unknown_;
};

// ---- YAML ----

Node fromYAML(const YAML::Node& y) {
  Node n;
  n.line = y.Mark().line >= 0 ? y.Mark().line + 1 : 0;
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      n.kind = Node::Kind::Null;
      break;
    case YAML::NodeType::Scalar: {
      n.kind = Node::Kind::Scalar;
      n.text = y.Scalar();
      // Plain words that read as booleans fill boolean keys; quoted ones
      // stay text.
      bool b = false;
      if (y.Tag() != "!" && YAML::convert<bool>::decode(y, b)) {
        n.kind = Node::Kind::Bool;
        n.boolean = b;
      }
      break;
    }
    case YAML::NodeType::Sequence:
      n.kind = Node::Kind::Seq;
      for (const YAML::Node& item : y) n.items.push_back(fromYAML(item));
      break;
    case YAML::NodeType::Map:
      n.kind = Node::Kind::Map;
      for (const auto& kv : y) {
        std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
        n.members.emplace_back(std::move(key), fromYAML(kv.second));
      }
      break;
  }
  return n;
}

// Aliases let a few hundred bytes name a tree of billions of nodes (each
// level of anchors repeating the one before). yaml-cpp shares an aliased
// node, so loading costs nothing, but the tree above copies it at every
// use; so before loading, the document's events are walked once to add up
// what the tree would take with every alias copied out, and a document past
// these bounds is refused. A real configuration, even one with a long
// denylist, takes well under a MiB; 225 bytes of nested aliases could reach
// a gigabyte.
constexpr uint64_t kMaxAliases = 10'000;
constexpr uint64_t kMaxExpandedSize = 16 << 20;
// What one node takes in the tree besides its text.
constexpr uint64_t kNodeSize = sizeof(Node);

class aliasBudget final : public YAML::EventHandler {
 public:
  // Empty when the document stays within bounds, else the reason.
  std::string problem() const {
    if (cycle_) return "an alias refers to the node that contains it";
    if (aliases_ > kMaxAliases) return fmt::format("more than {} aliases", kMaxAliases);
    if (expanded_ > kMaxExpandedSize) {
      const uint64_t mib = kMaxExpandedSize >> 20;
      if (aliases_ == 0) return fmt::format("the configuration takes more than {} MiB once loaded (the limit)", mib);
      return fmt::format("aliases expand the configuration to more than {} MiB (the limit)", mib);
    }
    return {};
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor, kNodeSize); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    leaf(anchor, add(kNodeSize, value.size()));
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    ++aliases_;
    auto it = sizes_.find(anchor);
    if (it == sizes_.end()) {
      cycle_ = true;  // its node has not ended: the alias sits inside it
      return;
    }
    count(it->second);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open_.push_back({anchor, kNodeSize});
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open_.push_back({anchor, kNodeSize});
  }
  void OnMapEnd() override { close(); }

 private:
  static uint64_t add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
  // Adds a finished node to the collection it sits in, or to the total
  // when it is the document's root.
  void count(uint64_t size) {
    uint64_t& into = open_.empty() ? expanded_ : open_.back().size;
    into = add(into, size);
  }
  void leaf(YAML::anchor_t anchor, uint64_t size) {
    if (anchor != YAML::NullAnchor) sizes_[anchor] = size;
    count(size);
  }
  void close() {
    if (open_.empty()) return;
    auto [anchor, size] = open_.back();
    open_.pop_back();
    leaf(anchor, size);
  }

  struct collection {
    YAML::anchor_t anchor;
    uint64_t size;  // its nodes and their text, aliases expanded
  };
  std::vector<collection> open_;
  std::unordered_map<YAML::anchor_t, uint64_t> sizes_;
  uint64_t aliases_ = 0, expanded_ = 0;
  bool cycle_ = false;
};

base::Status checkAliases(const std::string& data) {
  std::istringstream in(data);
  YAML::Parser parser(in);
  aliasBudget budget;
  try {
    parser.HandleNextDocument(budget);
  } catch (const YAML::DeepRecursion& e) {
    // yaml-cpp's own text for this is "bad file".
    return base::Fail(base::Error::WithPayload(
        fmt::format("line {}: nested more than {} levels deep", e.mark.line + 1, e.depth()), RefusedDocument{}));
  }
  if (std::string p = budget.problem(); !p.empty()) return base::Fail(base::Error::WithPayload(p, RefusedDocument{}));
  return base::Ok();
}

base::Status decodeYAML(const std::string& data, Config& c, std::vector<std::string>& unknown) {
  Node root;
  try {
    if (auto st = checkAliases(data); !st) return st;
    root = fromYAML(YAML::Load(data));
  } catch (const YAML::Exception& e) {
    // The mark and the reason only: yaml-cpp's full text can quote the line.
    return base::Fail(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  Decoder d(true);
  if (auto st = d.decodeRoot(root, c); !st) return st;
  unknown = std::move(d).unknownKeys();
  return base::Ok();
}

// ---- JSON ----

Node fromJSON(const boost::json::value& j) {
  Node n;
  switch (j.kind()) {
    case boost::json::kind::null:
      n.kind = Node::Kind::Null;
      break;
    case boost::json::kind::bool_:
      n.kind = Node::Kind::Bool;
      n.boolean = j.get_bool();
      n.text = n.boolean ? "true" : "false";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      n.kind = Node::Kind::Number;
      n.text = boost::json::serialize(j);
      break;
    case boost::json::kind::string:
      n.kind = Node::Kind::Scalar;
      n.text = std::string(j.get_string());
      break;
    case boost::json::kind::array:
      n.kind = Node::Kind::Seq;
      for (const auto& item : j.get_array()) n.items.push_back(fromJSON(item));
      break;
    case boost::json::kind::object:
      n.kind = Node::Kind::Map;
      for (const auto& kv : j.get_object()) n.members.emplace_back(std::string(kv.key()), fromJSON(kv.value()));
      break;
  }
  return n;
}

base::Status decodeJSON(const std::string& data, Config& c, std::vector<std::string>& unknown) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(data, ec);
  if (ec) return base::Fail(ec.message());
  Decoder d(false);
  if (auto st = d.decodeRoot(fromJSON(v), c); !st) return st;
  unknown = std::move(d).unknownKeys();
  return base::Ok();
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error(), "reading config file");

  Config c = Default();
  std::string ext;
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = base::ToLowerASCII(path.substr(dot));

  std::vector<std::string>& unknown = c.unknownKeys_;
  if (ext == ".yml" || ext == ".yaml") {
    if (auto st = decodeYAML(*data, c, unknown); !st) return base::Fail(st.error(), "parsing YAML config");
  } else if (ext == ".json") {
    if (auto st = decodeJSON(*data, c, unknown); !st) return base::Fail(st.error(), "parsing JSON config");
  } else if (!decodeYAML(*data, c, unknown)) {
    if (auto st = decodeJSON(*data, c, unknown); !st) {
      return base::Fail(st.error(), "parsing config (tried YAML and JSON)");
    }
  }
  return c;
}

}  // namespace tarnwick::config
