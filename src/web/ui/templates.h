#pragma once
// The UI's page set. Every page is the layout's "base" around the page's
// own blocks, with the layout and component blocks it uses put in place,
// and parsed once: at the first render, for every page together. A load
// that fails is kept, and every later render returns its error.
//
// A template file is HTML holding one or more blocks:
//
//   {{!define content}} ... {{!end}}
//
// and a block uses another with {{> name}}. Page files define "title" and
// "content" and may define "head" and "scripts"; the layout files define
// "base", "header", "search_form", "nav_links", "footer" and "styles"; the
// component files define the components pages share.
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "net/response_writer.h"
#include "web/ui/embedded.h"
#include "web/ui/record.h"
#include "web/ui/view.h"

namespace tarnwick::web {

// Render's answer for a page name that has no template; nothing is written.
inline const base::Error ErrAbortHandler = base::Error::New("net/http: abort Handler");

class Templates {
 public:
  // Over the embedded template tree.
  Templates();
  // Over a tree of one's own (paths "layout/x.html", "components/x.html",
  // "pages/x.html"); the files must outlive the Templates.
  explicit Templates(std::span<const EmbeddedFile> files);
  ~Templates();
  Templates(const Templates&) = delete;
  Templates& operator=(const Templates&) = delete;

  // Writes the page as "text/html; charset=utf-8" straight to w. A load
  // failure returns at once with nothing written; an unknown page returns
  // ErrAbortHandler with only the content type set. A failure part way
  // leaves the part written with the client and returns the error.
  base::Status Render(net::ResponseWriter& w, std::string_view page, const View& data);
  // The same page into a string.
  base::Status RenderTo(std::string& out, std::string_view page, const View& data);
  // One layout or component block on its own ("runtime_metrics").
  base::Status RenderBlock(std::string& out, std::string_view block, const View& data);
  // The same block over a Record, through its compiled form: for a block
  // drawn on every request. The bytes are those of the render over the
  // View with the same entries.
  base::Status RenderBlock(std::string& out, std::string_view block, const Record& data);

 private:
  struct parsed;
  base::Status load();

  std::span<const EmbeddedFile> files_;
  std::once_flag once_;
  base::Error err_;
  std::unique_ptr<parsed> sets_;
};

}  // namespace tarnwick::web
