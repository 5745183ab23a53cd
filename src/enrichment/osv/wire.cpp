// The API's wire forms, apart from the transport so that they can be fed
// arbitrary answers on their own.
#include <boost/json.hpp>

#include "base/text.h"
#include "enrichment/osv/osv.h"
#include "identity/purl/types.h"

namespace tarnwick::osv {

namespace json = boost::json;

namespace {

// Records of the API nest a few levels; free-form maps inside them may add
// some more, never hundreds.
constexpr unsigned kMaxDepth = 256;

base::Result<json::value> parseAnswer(std::string_view body) {
  json::parse_options opts;
  opts.max_depth = kMaxDepth;
  json::error_code ec;
  json::value v = json::parse(body, ec, {}, opts);
  if (ec) return base::Fail(ec.message());
  return v;
}

// The records of one queryResponse; an absent or null "vulns" means none.
base::Result<std::vector<vulns::Vulnerability>> vulnsOf(const json::value& v) {
  std::vector<vulns::Vulnerability> out;
  if (v.is_null()) return out;
  const json::object* o = v.if_object();
  if (!o) return base::Fail("query response is not a JSON object");
  const json::value* list = o->if_contains("vulns");
  if (!list || list->is_null()) return out;
  const json::array* a = list->if_array();
  if (!a) return base::Fail("\"vulns\" is not a JSON array");
  out.reserve(a->size());
  for (const json::value& e : *a) {
    auto rec = vulns::DecodeVulnerability(e);
    if (!rec) return base::Fail(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

void appendQuery(std::string& out, const purl::PURL& p) {
  out += '{';
  if (!p.Version.empty()) {
    out += "\"version\":";
    base::AppendJSONString(out, p.Version);
    out += ',';
  }
  out += "\"package\":{\"ecosystem\":";
  base::AppendJSONString(out, purl::EcosystemToOSV(p.Type));
  out += ",\"name\":";
  base::AppendJSONString(out, p.FullName());
  out += "}}";
}

}  // namespace


std::string EncodeQuery(const purl::PURL& p) {
  std::string out;
  appendQuery(out, p);
  return out;
}

base::Result<std::vector<vulns::Vulnerability>> DecodeQueryResponse(std::string_view body) {
  auto v = parseAnswer(body);
  if (!v) return base::Fail(v.error());
  return vulnsOf(*v);
}

base::Result<std::vector<std::vector<vulns::Vulnerability>>> DecodeBatchQueryResponse(std::string_view body) {
  auto v = parseAnswer(body);
  if (!v) return base::Fail(v.error());
  std::vector<std::vector<vulns::Vulnerability>> out;
  if (v->is_null()) return out;
  const json::object* o = v->if_object();
  if (!o) return base::Fail("batch query response is not a JSON object");
  const json::value* results = o->if_contains("results");
  if (!results || results->is_null()) return out;
  const json::array* a = results->if_array();
  if (!a) return base::Fail("\"results\" is not a JSON array");
  out.reserve(a->size());
  for (const json::value& r : *a) {
    auto list = vulnsOf(r);
    if (!list) return base::Fail(list.error());
    out.push_back(std::move(*list));
  }
  return out;
}

}  // namespace tarnwick::osv
