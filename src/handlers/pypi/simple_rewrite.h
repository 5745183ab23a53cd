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

#include "base/io.h"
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

  // Makes every relative anchor href absolute, resolved against the URL of
  // the page it came from (or the page's first <base href>, as a browser
  // would), and double-quoted, so the passes below see where each link
  // really goes. Private indexes and mirrors link their files relatively
  // ("x.whl", "../../packages/aa/bb/x.whl"); served from the proxy, those
  // links would resolve against the proxy's own page. Every other byte is
  // kept; a page with nothing relative comes back as it was.
  static std::string resolveSimpleHTMLLinks(std::string page, std::string_view pageURL);

  // Removes the anchors of dropped files (start tag to end tag) as an HTML
  // reader sees them; every other byte is kept.
  static std::string filterSimpleHTMLLinks(std::string page, const DropSet& drop);
  // Whether an anchor's href names a file of a dropped version.
  static bool deniedSimpleLink(const std::vector<html::Attribute>& attrs, const DropSet& drop);

  // Removes the simple "<a href="...">file</a>" anchors whose text names a
  // dropped file, then moves download links to the proxy.
  std::string rewriteSimpleHTML(std::string page, const DropSet& drop) const;
  // Moves every double-quoted href to a file on the file host (its
  // "/packages/" tree, or files an index keeps beside its pages) under the
  // proxy's download route, keeping the file's path and hash fragment.
  std::string rewriteDownloadHrefs(std::string page) const;
  // The JSON form: dropped files leave "files", the rest have their "url"
  // resolved against pageURL (when given) and rewritten; the document is
  // written back in the generic value form.
  base::Result<std::string> rewriteSimpleJSON(std::string_view page, const DropSet& drop,
                                              std::string_view pageURL = {}) const;
  // Points one file record's "url" at the proxy when it is on the file host.
  void rewriteURLEntry(boost::json::object& file) const;

  // The root index as it streams by, its double-quoted links to project
  // pages of the index (absolute, or root-relative as the public index
  // writes them) moved under the proxy's own "/pypi/simple/". indexURL is
  // the index's base URL without a trailing "/" (its pages are under
  // indexURL + "/simple/").
  base::ReadCloserPtr rewriteRootIndex(base::ReadCloserPtr body, std::string_view indexURL) const;

 private:
  std::string downloadURL_;
  std::string proxyURL_;
  // "href=\"" + downloadURL + "/", and its replacement.
  std::string oldHref_;
  std::string newHref_;
};

}  // namespace tarnwick::pypi
