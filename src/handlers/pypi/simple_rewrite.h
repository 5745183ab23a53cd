#pragma once
// Rewrites of simple-index project pages before they are served: the files
// of withheld versions are removed, and links to the index's file host are
// pointed at the proxy's download route, in the HTML form of a page and in
// its JSON form. The same URL rewrite serves the file records of the JSON
// API.
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/result.h"
#include "handlers/html/tokenizer.h"

namespace tarnwick::pypi {

inline const base::Error ErrNoFilesArray = base::Error::New("pypi simple json response has no files array");

// The versions whose files are removed from a page (denied or cooling).
using DropSet = std::set<std::string, std::less<>>;

// The page rewrites need nothing of the handler but its two base URLs, so
// they live apart from it and are tested on bytes alone. Pages are taken
// and returned by value: a page with nothing to change comes back as the
// same buffer, never copied.
class SimplePageRewriter {
 public:
  // download_url: the file host's base URL, proxy_url: the proxy's public
  // base URL; both without a trailing "/".
  SimplePageRewriter(std::string download_url, std::string proxy_url);

  // Removes the anchors of dropped files (start tag to end tag) as an HTML
  // reader sees them; every other byte is kept.
  static std::string filterSimpleHTMLLinks(std::string page, const DropSet& drop);
  // Whether an anchor's href names a file of a dropped version.
  static bool deniedSimpleLink(const std::vector<html::Attribute>& attrs, const DropSet& drop);

  // Removes the simple "<a href="...">file</a>" anchors whose text names a
  // dropped file, then moves download links to the proxy.
  std::string rewriteSimpleHTML(std::string page, const DropSet& drop) const;
  // Moves every double-quoted href on the file host under the proxy's
  // download route, keeping the file's path and hash fragment.
  std::string rewriteDownloadHrefs(std::string page) const;
  // The JSON form: dropped files leave "files", the rest have their "url"
  // rewritten; the document is written back in the generic value form.
  base::Result<std::string> rewriteSimpleJSON(std::string_view page, const DropSet& drop) const;
  // Points one file record's "url" at the proxy when it is on the file host.
  void rewriteURLEntry(boost::json::object& file) const;

 private:
  std::string downloadURL_;
  std::string proxyURL_;
  // "href=\"" + downloadURL + "/packages/", and its replacement.
  std::string oldHref_;
  std::string newHref_;
};

}  // namespace tarnwick::pypi
