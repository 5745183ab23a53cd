#include "handlers/nuget/registration.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/text.h"

namespace tarnwick::handler::nuget {

namespace bj = boost::json;

std::string nugetVersionKey(std::string_view version) {
  return base::ToLower(version.substr(0, version.find('+')));
}

const bj::object& nugetCatalogEntry(const bj::object& node) {
  if (const bj::value* e = node.if_contains("catalogEntry"); e != nullptr && e->is_object()) return e->get_object();
  return node;
}

namespace {

const bj::value* entryVersion(const bj::value& item) {
  const bj::value* v = nugetCatalogEntry(item.get_object()).if_contains("version");
  return v != nullptr && v->is_string() ? v : nullptr;
}

}  // namespace

bool filterNuGetRegistration(bj::object& node, const leafPredicate& allowed) {
  bj::value* items = node.if_contains("items");
  if (items == nullptr || !items->is_array()) return allowed(node);
  bj::array& list = items->get_array();
  size_t kept = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object() || !filterNuGetRegistration(list[i].get_object(), allowed)) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
  node["count"] = static_cast<int64_t>(kept);
  if (kept > 0 && node.contains("lower")) {
    // Recomputed from what is left, so a client never asks a page for a
    // version range it no longer holds.
    const bj::value* lo = entryVersion(list.front());
    const bj::value* hi = entryVersion(list.back());
    bj::value lower = lo ? *lo : bj::value(nullptr);
    bj::value upper = hi ? *hi : bj::value(nullptr);
    node["lower"] = std::move(lower);
    node["upper"] = std::move(upper);
  }
  return kept > 0;
}

void collectNuGetBlockedVersions(const bj::object& node, const leafPredicate& allowed, std::set<std::string>& blocked) {
  const bj::value* version = nugetCatalogEntry(node).if_contains("version");
  if (version != nullptr && version->is_string() && !allowed(node)) {
    blocked.insert(nugetVersionKey(std::string_view(version->get_string())));
  }
  const bj::value* items = node.if_contains("items");
  if (items == nullptr || !items->is_array()) return;
  for (const bj::value& item : items->get_array()) {
    if (item.is_object()) collectNuGetBlockedVersions(item.get_object(), allowed, blocked);
  }
}

namespace {

// Bytes a URL path or fragment keeps as they are when parsed and printed
// again.
bool plainURLByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

bool plainURLText(std::string_view s) { return std::all_of(s.begin(), s.end(), plainURLByte); }

bool proxiedPath(std::string_view path) {
  for (std::string_view prefix : kNuGetLinkPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

linkRewriter::linkRewriter(std::string_view upstreamURL, std::string proxyURL) : proxyURL_(std::move(proxyURL)) {
  auto u = base::ParseURL(upstreamURL);
  if (!u) return;
  upstream_ = std::move(*u);
  upstreamParsed_ = true;
  // The shortcut is taken only where the full rewrite is seen to agree
  // with it, for every link prefix, with and without a fragment.
  if (upstream_.String() != upstreamURL || !upstream_.RawQuery.empty() || upstream_.ForceQuery ||
      !upstream_.Fragment.empty()) {
    return;
  }
  std::string to;
  for (std::string_view prefix : kNuGetLinkPrefixes) {
    for (std::string_view probe : {"/x.json", "/x.json#a/b"}) {
      const std::string tail = std::string(prefix) + std::string(probe);
      const std::string got = slowProxyLink(std::string(upstreamURL) + tail);
      if (!got.ends_with(tail)) return;
      const std::string head = got.substr(0, got.size() - tail.size());
      if (!to.empty() && head != to) return;
      to = head;
    }
  }
  fastFrom_ = upstreamURL;
  fastTo_ = std::move(to);
}

std::string linkRewriter::nugetProxyLink(std::string_view link) const {
  if (!fastFrom_.empty() && link.starts_with(fastFrom_)) {
    std::string_view path = link.substr(fastFrom_.size());
    std::string_view fragment;
    if (const size_t hash = path.find('#'); hash != std::string_view::npos) {
      fragment = path.substr(hash + 1);
      path = path.substr(0, hash);
    }
    // An empty fragment is dropped by a full rewrite, so it takes that way.
    const bool plain = (path.empty() || path[0] == '/') && plainURLText(path) &&
                       (fragment.data() == nullptr || (!fragment.empty() && plainURLText(fragment)));
    if (plain) {
      if (!proxiedPath(path)) return std::string(link);
      const std::string_view rest = link.substr(fastFrom_.size());
      std::string out;
      out.reserve(fastTo_.size() + rest.size());
      out.append(fastTo_).append(rest);
      return out;
    }
  }
  return slowProxyLink(link);
}

std::string linkRewriter::slowProxyLink(std::string_view link) const {
  if (!upstreamParsed_) return std::string(link);
  auto u = base::ParseURL(link);
  if (!u) return std::string(link);
  std::string_view path = u->Path;
  if (u->Host == upstream_.Host && path.starts_with(upstream_.Path)) path.remove_prefix(upstream_.Path.size());
  if (!proxiedPath(path)) return std::string(link);
  auto out = base::ParseURL(proxyURL_ + "/nuget" + std::string(path));
  if (!out) return std::string(link);
  out->RawQuery = u->RawQuery;
  out->ForceQuery = u->ForceQuery;
  out->Fragment = u->Fragment;
  out->RawFragment = u->RawFragment;
  return out->String();
}

void linkRewriter::rewriteNuGetRegistrationLinks(bj::value& v) const {
  if (bj::array* a = v.if_array()) {
    for (bj::value& e : *a) rewriteNuGetRegistrationLinks(e);
    return;
  }
  bj::object* o = v.if_object();
  if (o == nullptr) return;
  for (bj::key_value_pair& m : *o) {
    bj::value& val = m.value();
    if (bj::string* s = val.if_string()) {
      const std::string_view key = m.key();
      if (key == "@id" || key == "parent" || key == "registration" || key == "packageContent") {
        std::string link = nugetProxyLink(std::string_view(*s));
        if (link != std::string_view(*s)) *s = link;
      }
      continue;
    }
    rewriteNuGetRegistrationLinks(val);
  }
}

}  // namespace tarnwick::handler::nuget
