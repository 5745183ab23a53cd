#include "handlers/pypi/simple_rewrite.h"

#include <algorithm>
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

// Whether a path on the file host (after its base URL and "/", with any
// query and fragment) is one the download route fetches: at least a folder
// and a file, as "packages/aa/bb/x.whl" of the public file host or
// "simple/x/x.whl" of an index that keeps files beside its pages.
bool servedByDownloadRoute(std::string_view rest) {
  if (rest.starts_with("packages/")) return rest.size() > std::string_view("packages/").size();
  rest = rest.substr(0, rest.find_first_of("?#"));
  return std::count(rest.begin(), rest.end(), '/') >= 2 && !rest.ends_with('/');
}

// An attribute value written back inside double quotes.
std::string quotedAttr(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Replaces fixed byte patterns in a stream. Bytes that could begin a
// pattern cut by the end of one read are held back for the next.
class replacingReader final : public base::ReadCloser {
 public:
  replacingReader(base::ReadCloserPtr in, std::vector<std::pair<std::string, std::string>> swaps)
      : in_(std::move(in)), swaps_(std::move(swaps)) {
    for (const auto& [from, to] : swaps_) keep_ = std::max(keep_, from.size());
  }

  base::IOResult Read(std::span<char> p) override {
    while (out_.size() == off_) {
      if (done_) return {0, err_ ? err_ : base::ErrEOF};
      char buf[32 * 1024];
      base::IOResult r = in_->Read(buf);
      pending_.append(buf, r.n);
      if (r.err) {
        done_ = true;
        if (!base::Is(r.err, base::ErrEOF)) err_ = r.err;
      }
      flush(done_);
    }
    size_t n = std::min(p.size(), out_.size() - off_);
    std::copy_n(out_.data() + off_, n, p.data());
    off_ += n;
    return {n, {}};
  }

  base::Status Close() override { return in_->Close(); }

 private:
  // Moves what is settled from pending_ to out_: everything at the end,
  // otherwise all but the bytes that might start a pattern.
  void flush(bool all) {
    out_.erase(0, off_);
    off_ = 0;
    size_t i = 0;
    const size_t stop = all ? pending_.size() : (pending_.size() >= keep_ ? pending_.size() - keep_ + 1 : 0);
    while (i < stop) {
      bool swapped = false;
      for (const auto& [from, to] : swaps_) {
        if (pending_.compare(i, from.size(), from) == 0) {
          out_ += to;
          i += from.size();
          swapped = true;
          break;
        }
      }
      if (!swapped) out_.push_back(pending_[i++]);
    }
    pending_.erase(0, i);
  }

  base::ReadCloserPtr in_;
  std::vector<std::pair<std::string, std::string>> swaps_;
  size_t keep_ = 1;
  std::string pending_, out_;
  size_t off_ = 0;
  bool done_ = false;
  base::Error err_;
};

}  // namespace

std::string SimplePageRewriter::resolveSimpleHTMLLinks(std::string page, std::string_view pageURL) {
  auto pageBase = base::ParseURL(pageURL);
  if (!pageBase || !pageBase->IsAbs()) return page;
  base::URL baseURL = *pageBase;
  struct edit {
    size_t offset, size;
    std::string text;
  };
  std::vector<edit> edits;
  bool sawBase = false;
  html::Tokenizer t(page);
  for (html::TokenType tt = t.Next(); tt != html::TokenType::End; tt = t.Next()) {
    if (tt != html::TokenType::StartTag && tt != html::TokenType::SelfClosingTag) continue;
    const bool isBase = t.TagName() == "base", isAnchor = t.TagName() == "a";
    if (!isAnchor && !(isBase && !sawBase)) continue;
    const auto& attrs = t.Attrs();
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (attrs[i].Key != "href") continue;
      auto ref = base::ParseURL(base::TrimSpace(attrs[i].Val));
      if (!ref) break;
      if (isBase) {
        // Only the first base element with an href counts.
        baseURL = pageBase->ResolveReference(*ref);
        sawBase = true;
        break;
      }
      if (ref->IsAbs()) break;
      html::Tokenizer::ValueSpan v = t.AttrValueSpan(i);
      const size_t from = v.quote ? v.offset - 1 : v.offset;
      const size_t size = v.quote ? v.size + 2 : v.size;
      if (v.quote == 0 && v.size == 0) break;
      edits.push_back({from, size, quotedAttr(baseURL.ResolveReference(*ref).String())});
      break;
    }
  }
  if (edits.empty()) return page;
  std::string out;
  out.reserve(page.size() + page.size() / 4);
  size_t at = 0;
  for (const edit& e : edits) {
    out.append(page, at, e.offset - at);
    out += e.text;
    at = e.offset + e.size;
  }
  out.append(page, at, std::string::npos);
  return out;
}

base::ReadCloserPtr SimplePageRewriter::rewriteRootIndex(base::ReadCloserPtr body, std::string_view indexURL) const {
  std::vector<std::pair<std::string, std::string>> swaps;
  const std::string to = "href=\"" + proxyURL_ + "/pypi/simple/";
  swaps.emplace_back("href=\"" + std::string(indexURL) + "/simple/", to);
  if (auto u = base::ParseURL(indexURL); u && u->IsAbs()) {
    std::string path = u->EscapedPath();
    while (path.ends_with('/')) path.pop_back();
    swaps.emplace_back("href=\"" + path + "/simple/", to);
  }
  return std::make_unique<replacingReader>(std::move(body), std::move(swaps));
}

SimplePageRewriter::SimplePageRewriter(std::string download_url, std::string proxy_url)
    : downloadURL_(std::move(download_url)),
      proxyURL_(std::move(proxy_url)),
      oldHref_("href=\"" + downloadURL_ + "/"),
      newHref_("href=\"" + proxyURL_ + "/pypi/packages/") {}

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
    if (quote == std::string::npos || !servedByDownloadRoute(std::string_view(page).substr(rest, quote - rest))) {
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
  if (!u.starts_with(downloadURL_) || !u.substr(downloadURL_.size()).starts_with("/") ||
      !servedByDownloadRoute(u.substr(downloadURL_.size() + 1))) {
    return;
  }
  std::string moved = proxyURL_ + "/pypi/packages";
  moved.append(u.substr(downloadURL_.size()));
  *url = moved;
}

base::Result<std::string> SimplePageRewriter::rewriteSimpleJSON(std::string_view page, const DropSet& drop,
                                                                std::string_view pageURL) const {
  std::optional<base::URL> pageBase;
  if (auto u = base::ParseURL(pageURL); u && u->IsAbs()) pageBase = std::move(*u);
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
      if (boost::json::value* url = o->if_contains("url"); pageBase && url != nullptr && url->is_string()) {
        auto ref = base::ParseURL(std::string_view(url->get_string().data(), url->get_string().size()));
        if (ref && !ref->IsAbs()) *url = pageBase->ResolveReference(*ref).String();
      }
      rewriteURLEntry(*o);
    }
    kept.push_back(std::move(f));
  }
  *files = std::move(kept);
  return base::json::EncodeValue(*doc);
}

}  // namespace tarnwick::pypi
