#include "handlers/pypi/simple_rewrite.h"

#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <re2/re2.h>

#include "base/json_value.h"
#include "base/text.h"
#include "base/url.h"
#include "handlers/pypi/filename.h"

namespace tarnwick::pypi {

namespace {

bool dropsFile(std::string_view filename, const DropSet& drop) {
  FilenameIdentity id = PyPIFilenameIdentity(filename);
  return !id.Version.empty() && drop.contains(id.Version);
}

// Byte semantics: a stray non-UTF-8 byte in a page is one character like
// any other, so it neither ends nor hides an anchor.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& anchorPattern() {
  static const RE2 re(R"re(<a[^>]+href="[^"]*"[^>]*>[^<]+</a>)re", latin1());
  return re;
}

// The link text of an anchor the pattern above matched: the leftmost ">"
// followed by a run without "<" that ends at "</a>" (what `>([^<]+)</a>`
// finds), searched by hand as it runs once per anchor of the page.
std::optional<std::string_view> anchorText(std::string_view anchor) {
  for (size_t gt = anchor.find('>'); gt != std::string_view::npos; gt = anchor.find('>', gt + 1)) {
    size_t lt = anchor.find('<', gt + 1);
    if (lt != std::string_view::npos && lt > gt + 1 && anchor.substr(lt).starts_with("</a>")) {
      return anchor.substr(gt + 1, lt - gt - 1);
    }
  }
  return std::nullopt;
}

}  // namespace

SimplePageRewriter::SimplePageRewriter(std::string download_url, std::string proxy_url)
    : downloadURL_(std::move(download_url)),
      proxyURL_(std::move(proxy_url)),
      oldHref_("href=\"" + downloadURL_ + "/packages/"),
      newHref_("href=\"" + proxyURL_ + "/pypi/packages/packages/") {}

bool SimplePageRewriter::deniedSimpleLink(const std::vector<html::Attribute>& attrs, const DropSet& drop) {
  for (const html::Attribute& a : attrs) {
    if (a.Key != "href") continue;
    auto u = base::ParseURL(a.Val);
    if (!u) continue;
    // The file is the last path element; query and hash fragment play no part.
    std::string_view path = u->Path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    if (dropsFile(slash == std::string_view::npos ? path : path.substr(slash + 1), drop)) return true;
  }
  return false;
}

std::string SimplePageRewriter::filterSimpleHTMLLinks(std::string page, const DropSet& drop) {
  if (drop.empty()) return page;
  std::string out;
  out.reserve(page.size());
  html::Tokenizer z(page);
  // Inside a dropped anchor: from its start tag up to its end tag, every
  // token is left out. Another anchor inside it decides afresh.
  bool dropping = false;
  for (html::TokenType t; (t = z.Next()) != html::TokenType::End;) {
    bool is_a = z.TagName() == "a";
    if (is_a && (t == html::TokenType::StartTag || t == html::TokenType::SelfClosingTag)) {
      dropping = deniedSimpleLink(z.Attrs(), drop);
      if (dropping) continue;
    } else if (dropping) {
      if (is_a && t == html::TokenType::EndTag) dropping = false;
      continue;
    }
    out.append(z.Raw());
  }
  return out;
}

std::string SimplePageRewriter::rewriteSimpleHTML(std::string page, const DropSet& drop) const {
  if (!drop.empty()) {
    std::string out;
    size_t copied = 0;
    size_t pos = 0;
    std::string_view in(page);
    re2::StringPiece match;
    while (pos < in.size() && anchorPattern().Match(in, pos, in.size(), RE2::UNANCHORED, &match, 1)) {
      size_t start = static_cast<size_t>(match.data() - in.data());
      size_t end = start + match.size();
      std::optional<std::string_view> text = anchorText(in.substr(start, end - start));
      if (text && dropsFile(base::TrimSpace(*text), drop)) {
        out.append(in.substr(copied, start - copied));
        copied = end;
      }
      pos = end;
    }
    if (copied != 0) {
      out.append(in.substr(copied));
      page = std::move(out);
    }
  }
  return rewriteDownloadHrefs(std::move(page));
}

std::string SimplePageRewriter::rewriteDownloadHrefs(std::string page) const {
  std::string out;
  size_t copied = 0;
  for (size_t at = page.find(oldHref_); at != std::string::npos;) {
    size_t rest = at + oldHref_.size();
    size_t quote = page.find('"', rest);
    if (quote == std::string::npos || quote == rest) {
      at = page.find(oldHref_, at + 1);
      continue;
    }
    if (copied == 0) out.reserve(page.size() + page.size() / 8);
    out.append(page, copied, at - copied);
    out += newHref_;
    out.append(page, rest, quote + 1 - rest);
    copied = quote + 1;
    at = page.find(oldHref_, copied);
  }
  if (copied == 0) return page;
  out.append(page, copied);
  return out;
}

void SimplePageRewriter::rewriteURLEntry(boost::json::object& file) const {
  boost::json::value* url = file.if_contains("url");
  if (url == nullptr || !url->is_string()) return;
  std::string_view u(url->get_string().data(), url->get_string().size());
  if (!u.starts_with(downloadURL_) || !u.substr(downloadURL_.size()).starts_with("/packages/")) return;
  std::string moved = proxyURL_ + "/pypi/packages";
  moved.append(u.substr(downloadURL_.size()));
  *url = moved;
}

base::Result<std::string> SimplePageRewriter::rewriteSimpleJSON(std::string_view page, const DropSet& drop) const {
  auto doc = base::json::DecodeValue(page);
  if (!doc) return base::Fail(doc.error());
  boost::json::object* root = doc->if_object();
  boost::json::value* files = root == nullptr ? nullptr : root->if_contains("files");
  if (files == nullptr || !files->is_array()) return base::Fail(ErrNoFilesArray);
  boost::json::array kept;
  kept.reserve(files->get_array().size());
  for (boost::json::value& f : files->get_array()) {
    if (boost::json::object* o = f.if_object()) {
      const boost::json::value* name = o->if_contains("filename");
      if (name != nullptr && name->is_string() &&
          dropsFile(std::string_view(name->get_string().data(), name->get_string().size()), drop)) {
        continue;
      }
      rewriteURLEntry(*o);
    }
    kept.push_back(std::move(f));
  }
  *files = std::move(kept);
  return base::json::EncodeValue(*doc);
}

}  // namespace tarnwick::pypi
