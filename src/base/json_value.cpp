/*
 * Turns a JSON document into a Boost.JSON value tree and back. DecodeValue pulls tokens from the
 * Scanner and attaches each value to the innermost open container, which it tracks on a stack of
 * pointers; every number goes through parseNumber and so becomes a double. EncodeValue walks a
 * tree recursively through encode, writing compact JSON with object members sorted by key, and
 * stops at the first double that JSON cannot carry.
 */
#include "base/json_value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "base/json_decode.h"
#include "base/log.h"
#include "base/text.h"

namespace tarnwick::base::json {

namespace {

namespace bj = boost::json;

// The Scanner has already checked the literal, so a range error is the only failure expected here.
// from_chars reports both overflow and underflow as out of range, and strtod then tells them
// apart: 1e-400 reads as zero, while 1e400 gives infinity and fails.
Result<double> parseNumber(std::string_view literal) {
  double d = 0;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero, as a float64 parse does; only overflow fails.
    std::string s(literal);
    d = std::strtod(s.c_str(), nullptr);
    if (std::isinf(d)) {
      return Fail(Error::New(fmt::format("json: cannot unmarshal number {} into Go value of type float64", literal)));
    }
  }
  return d;
}

// Appends v's JSON text to out. On failure out holds a partial document, which EncodeValue throws
// away. The recursion goes as deep as the tree is nested.
Status encode(std::string& out, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: out += "null"; return {};
    case bj::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
    case bj::kind::int64: out += fmt::to_string(v.get_int64()); return {};
    case bj::kind::uint64: out += fmt::to_string(v.get_uint64()); return {};
    case bj::kind::double_:
      // A NaN or an infinity fails the whole encode, and the message spells the value in Go's
      // float form, e.g. "json: unsupported value: +Inf".
      if (!AppendJSONFloat(out, v.get_double())) {
        std::string text = "json: unsupported value: ";
        AppendGoFloat(text, v.get_double());
        return Fail(Error::New(text));
      }
      return {};
    case bj::kind::string: {
      const bj::string& s = v.get_string();
      AppendJSONString(out, std::string_view(s.data(), s.size()));
      return {};
    }
    case bj::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const bj::value& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto st = encode(out, e); !st) return st;
      }
      out.push_back(']');
      return {};
    }
    case bj::kind::object: {
      const bj::object& o = v.get_object();
      // The members are sorted through pointers, so the object itself is neither copied nor
      // reordered. key() compares bytes, so "B" sorts before "a".
      std::vector<const bj::key_value_pair*> members;
      members.reserve(o.size());
      for (const bj::key_value_pair& m : o) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const bj::key_value_pair* m : members) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, std::string_view(m->key().data(), m->key().size()));
        out.push_back(':');
        if (auto st = encode(out, m->value()); !st) return st;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

Result<bj::value> DecodeValue(std::string_view doc) {
  Scanner sc(doc, kMaxValueDepth);
  bj::value root;
  // The open containers. Each lives inside its parent, which gains no
  // member while the child is open, so the pointers stay valid.
  std::vector<bj::value*> open;
  std::string key;
  // Stores v as the root when no container is open; otherwise appends it to the open array or sets
  // it under the last Key. insert_or_assign makes a repeated name keep its last value, e.g.
  // {"a":1,"a":2} becomes {"a":2}. The returned address is where v now lives, so a new container
  // can be pushed onto open.
  auto place = [&](bj::value v) -> bj::value* {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    bj::value* top = open.back();
    if (top->is_array()) {
      bj::array& a = top->get_array();
      a.push_back(std::move(v));
      return &a.back();
    }
    bj::object& o = top->get_object();
    auto [it, inserted] = o.insert_or_assign(key, std::move(v));
    return &it->value();
  };
  for (;;) {
    auto t = sc.Next();
    if (!t) return Fail(t.error());
    switch (*t) {
      case Token::BeginObject: open.push_back(place(bj::object())); break;
      case Token::BeginArray: open.push_back(place(bj::array())); break;
      case Token::EndObject:
      // The Scanner checks the grammar up to each token, so a closer always matches an open
      // container and open is not empty here.
      case Token::EndArray: open.pop_back(); break;
      case Token::Key: key.assign(sc.Text()); break;
      case Token::String: place(bj::string(sc.Text())); break;
      case Token::Number: {
        auto d = parseNumber(sc.Text());
        if (!d) return Fail(d.error());
        place(*d);
        break;
      }
      case Token::True: place(true); break;
      case Token::False: place(false); break;
      case Token::Null: place(nullptr); break;
      case Token::End: return root;
    }
  }
}

Result<std::string> EncodeValue(const bj::value& v) {
  std::string out;
  if (auto st = encode(out, v); !st) return Fail(st.error());
  return out;
}

}  // namespace tarnwick::base::json
