/*
 * Finds the SHA-256 that a Python package index declares for one distribution file.
 * SimplePageSHA256 reads a simple page: its JSON form is decoded with Boost.JSON and the file
 * records under "files" are searched for a "hashes" entry, while its HTML form is tokenized and
 * each link's "#sha256=" fragment is read. JSONDocumentSHA256 searches a JSON API document's
 * "urls" records, then each release's records, under "digests". Every result passes through
 * wellFormedSHA256, so it is either 64 lower-case hex digits or empty.
 */
#include "handlers/pypi/declared_digest.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/json_value.h"
#include "base/text.h"
#include "base/url.h"
#include "handlers/html/tokenizer.h"

namespace tarnwick::pypi {
namespace {

// A SHA-256 as an index writes it, lower-cased; empty when it is not one.
std::string wellFormedSHA256(std::string_view hex) {
  // Lower-casing first means an upper-case digest such as "AB12…" is accepted and returned as
  // "ab12…".
  std::string out = base::ToLowerASCII(hex);
  if (out.size() != 64 || out.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
  return out;
}

// The digest of the named file among JSON file records, whose digests sit
// under member (PEP 691 "hashes", the JSON API "digests").
std::string recordSHA256(const boost::json::value& files, std::string_view filename, std::string_view member) {
  const boost::json::array* arr = files.if_array();
  if (arr == nullptr) return {};
  for (const boost::json::value& f : *arr) {
    const boost::json::object* o = f.if_object();
    const boost::json::value* fn = o == nullptr ? nullptr : o->if_contains("filename");
    // The first record whose filename matches decides; records without a string filename are
    // skipped.
    if (fn == nullptr || !fn->is_string() || std::string_view(fn->get_string()) != filename) continue;
    const boost::json::value* digests = o->if_contains(member);
    const boost::json::value* sha =
        digests != nullptr && digests->is_object() ? digests->get_object().if_contains("sha256") : nullptr;
    // A matching record without a string sha256 ends the search with an empty result; later
    // records are not consulted.
    if (sha == nullptr || !sha->is_string()) return {};
    return wellFormedSHA256(std::string_view(sha->get_string()));
  }
  return {};
}

std::string htmlPageSHA256(std::string_view page, std::string_view filename) {
  html::Tokenizer t(page);
  for (html::TokenType tt = t.Next(); tt != html::TokenType::End; tt = t.Next()) {
    // Only opening or self-closing <a> tags are examined.
    if ((tt != html::TokenType::StartTag && tt != html::TokenType::SelfClosingTag) || t.TagName() != "a") continue;
    for (const html::Attribute& a : t.Attrs()) {
      if (a.Key != "href") continue;
      std::string_view href = a.Val;
      const size_t hash = href.find('#');
      // The fragment is everything after the first '#'.
      const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : href.substr(hash + 1);
      // The path is cut at the first '#' or '?', whichever comes first; std::min with npos covers
      // links that have neither.
      std::string_view path = href.substr(0, std::min(hash, href.find('?')));
      // Only the last path segment is compared, so "../../packages/ab/foo-1.0.tar.gz#sha256=…" is
      // read as "foo-1.0.tar.gz" once unescaped.
      path = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
      auto name = base::PathUnescape(path);
      // A link for another file, or an href that cannot be unescaped, ends the attribute scan for
      // this tag and moves on to the next tag.
      if (!name || *name != filename) break;
      std::string_view value = fragment;
      // The first link for the file decides: without a "sha256=" fragment the result is empty.
      if (!base::CutPrefix(value, "sha256=")) return {};
      return wellFormedSHA256(value);
    }
  }
  return {};
}

}  // namespace

std::string SimplePageSHA256(std::string_view page, bool json, std::string_view filename) {
  if (!json) return htmlPageSHA256(page, filename);
  auto v = base::json::DecodeValue(page);
  if (!v || !v->is_object()) return {};
  const boost::json::value* files = v->get_object().if_contains("files");
  // Only the top-level "files" list of a JSON page is searched.
  return files == nullptr ? std::string() : recordSHA256(*files, filename, "hashes");
}

std::string JSONDocumentSHA256(std::string_view doc, std::string_view filename) {
  auto v = base::json::DecodeValue(doc);
  if (!v || !v->is_object()) return {};
  const boost::json::object& root = v->get_object();
  if (const boost::json::value* urls = root.if_contains("urls")) {
    // An empty result from "urls", whether the file is missing or its digest is malformed, falls
    // through to the releases.
    if (std::string d = recordSHA256(*urls, filename, "digests"); !d.empty()) return d;
  }
  if (const boost::json::value* releases = root.if_contains("releases"); releases && releases->is_object()) {
    // Releases are visited in the object's stored order, and the first well-formed digest for the
    // file wins.
    for (const auto& member : releases->get_object()) {
      if (std::string d = recordSHA256(member.value(), filename, "digests"); !d.empty()) return d;
    }
  }
  return {};
}

}  // namespace tarnwick::pypi
