/*
 * Writes JSON response bodies and the error envelope. encodeJSON serialises a boost::json value
 * through appendJSON into compact text; writeJSON sets the content type, encodes, and only then
 * sends status and body, falling back to a 500 error when encoding fails. writeError builds
 * {"code","message"} directly, and writeUnavailable turns an outage error into a 503 with
 * Retry-After.
 */
#include "server/json_response.h"

#include <boost/json/value.hpp>

#include "base/log.h"
#include "base/text.h"
#include "net/status.h"
#include "store/database/sql.h"
#include "store/outage.h"
#include "store/storage/storage.h"

namespace tarnwick::server {
namespace {

// Containers are walked with an explicit stack, so a deeply nested value
// cannot exhaust the thread's stack.
base::Status appendJSON(std::string& out, const boost::json::value& root) {
  // One frame per open array or object; next lets the loop resume a container where it left off
  // once a nested one has closed.
  struct frame {
    const boost::json::value* v;
    size_t next = 0;  // index of the next element or member to write
  };
  std::vector<frame> stack;
  auto scalar = [&out](const boost::json::value& v) -> base::Status {
    switch (v.kind()) {
      case boost::json::kind::null: out += "null"; break;
      case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
      case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
      case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
      case boost::json::kind::double_:
        // A double that AppendJSONFloat refuses stops encoding with an error that spells out the
        // value.
        if (!base::AppendJSONFloat(out, v.get_double())) {
          std::string text = "json: unsupported value: ";
          base::AppendGoFloat(text, v.get_double());
          return base::Fail(std::move(text));
        }
        break;
      case boost::json::kind::string: {
        const boost::json::string& s = v.get_string();
        base::AppendJSONString(out, std::string_view(s.data(), s.size()), true);
        break;
      }
      case boost::json::kind::array:
      // Containers write nothing here; open writes their brackets.
      case boost::json::kind::object: break;
    }
    return base::Ok();
  };
  auto open = [&](const boost::json::value& v) -> base::Status {
    if (v.is_array()) {
      out.push_back('[');
      stack.push_back({&v});
      return base::Ok();
    }
    if (v.is_object()) {
      out.push_back('{');
      stack.push_back({&v});
      return base::Ok();
    }
    return scalar(v);
  };
  if (auto st = open(root); !st) return st;
  while (!stack.empty()) {
    // Each pass writes at most one child, and f is not touched after open, whose push may move the
    // stack: for [1,[2]] the outer frame writes 1, then ',' and opens the inner array, which
    // writes 2 and ']', and the outer frame then writes ']'.
    frame& f = stack.back();
    if (f.v->is_array()) {
      const boost::json::array& a = f.v->get_array();
      if (f.next == a.size()) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.next > 0) out.push_back(',');
      const boost::json::value& child = a[f.next++];
      if (auto st = open(child); !st) return st;
      continue;
    }
    const boost::json::object& o = f.v->get_object();
    if (f.next == o.size()) {
      out.push_back('}');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    // Members are reached by offset from begin(), so they come out in the object's stored order.
    const auto& member = *(o.begin() + static_cast<std::ptrdiff_t>(f.next++));
    base::AppendJSONString(out, std::string_view(member.key().data(), member.key().size()), true);
    out.push_back(':');
    if (auto st = open(member.value()); !st) return st;
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> encodeJSON(const boost::json::value& value) {
  std::string out;
  // On failure the partly written text is dropped and only the error is returned.
  if (auto st = appendJSON(out, value); !st) return base::Fail(st.error());
  return out;
}

void writeJSON(net::ResponseWriter& w, const boost::json::value& value, int status) {
  w.Header().Set("Content-Type", "application/json");
  // Encoding happens before any header is sent, so a failure can still become a clean 500.
  auto body = encodeJSON(value);
  if (!body) {
    writeError(w, 500, "INTERNAL_ERROR", "failed to encode response");
    return;
  }
  body->push_back('\n');
  if (status != 0) w.WriteHeader(status);
  if (auto r = w.Write(*body); r.err) writeError(w, 500, "INTERNAL_ERROR", "failed to encode response");
}

void writeError(net::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = "{\"code\":";
  base::AppendJSONString(body, code, true);
  body += ",\"message\":";
  base::AppendJSONString(body, message, true);
  body += "}\n";
  (void)w.Write(body);
}

bool writeUnavailable(net::ResponseWriter& w, const base::Error& err) {
  // Unavailable gives the sentinel the error matches, or null; the pointer comparisons below pick
  // the code from it, and the client sees only the sentinel's message, not the error chain.
  const base::Error* which = outage::Unavailable(err);
  if (which == nullptr) return false;
  outage::Noted(err, outage::Cost::TurnedAway);
  std::string_view code = which == &database::ErrUnavailable ? "DATABASE_UNAVAILABLE"
                          : which == &storage::ErrFull       ? "STORAGE_FULL"
                                                             : "STORAGE_UNAVAILABLE";
  w.Header().Set("Retry-After", std::to_string(outage::kRetryAfterSeconds));
  writeError(w, net::StatusServiceUnavailable, code, which->Message());
  return true;
}

}  // namespace tarnwick::server
