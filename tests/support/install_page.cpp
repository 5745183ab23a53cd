/*
 * Pulls the text of <pre><code> blocks out of HTML. CodeBlocks finds each block and decodes its
 * entities, InstallPageBlocks fetches /ui/install over a RawConn and limits the search to one
 * entry, and LineStartingWith picks one line out of the result.
 */
#include "support/install_page.h"

#include <initializer_list>
#include <utility>

#include "support/http_test_client.h"

namespace testsupport {

namespace tw = tarnwick;

namespace {

std::string decodeEntities(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    bool decoded = false;
    if (in[i] == '&') {
      for (auto [from, to] : std::initializer_list<std::pair<std::string_view, char>>{
               {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#34;", '"'}, {"&#39;", '\''}, {"&amp;", '&'}}) {
        // Decoding is one pass, so "&amp;lt;" becomes "&lt;", not "<"; an unlisted entity is
        // copied unchanged, character by character.
        if (in.substr(i).starts_with(from)) {
          out += to;
          i += from.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out += in[i++];
  }
  return out;
}

}  // namespace

std::vector<std::string> CodeBlocks(std::string_view markup) {
  constexpr std::string_view open = "<pre><code>", close = "</code></pre>";
  std::vector<std::string> out;
  for (size_t at = markup.find(open); at != std::string_view::npos; at = markup.find(open, at)) {
    at += open.size();
    const size_t end = markup.find(close, at);
    // A block that opens but never closes is dropped, and the search ends.
    if (end == std::string_view::npos) break;
    out.push_back(decodeEntities(markup.substr(at, end - at)));
    // The next search starts at the close, so text between blocks is skipped.
    at = end;
  }
  return out;
}

tw::base::Result<std::vector<std::string>> InstallPageBlocks(uint16_t port, std::string_view id) {
  auto conn = RawConn::Dial(port);
  if (!conn) return tw::base::Fail(conn.error(), "dialling the proxy");
  if (auto s = conn->Send(SimpleRequest("GET", "/ui/install")); !s) return tw::base::Fail(s.error(), "sending");
  auto r = conn->ReadResponse();
  if (!r) return tw::base::Fail(r.error(), "reading /ui/install");
  if (r->status != 200) return tw::base::Failf("/ui/install answered {}", r->status);
  const std::string anchor = "id=\"install-" + std::string(id) + "\"";
  const size_t start = r->body.find(anchor);
  if (start == std::string::npos) return tw::base::Failf("/ui/install has no entry {}", id);
  // The entry runs from its id to the next </details>, or to the end of the page if there is none,
  // so only that entry's blocks are returned.
  const size_t end = r->body.find("</details>", start);
  return CodeBlocks(std::string_view(r->body).substr(start, end == std::string::npos ? std::string::npos : end - start));
}

std::string LineStartingWith(const std::vector<std::string>& blocks, std::string_view prefix) {
  for (const std::string& block : blocks) {
    // The <= keeps the final line even without a trailing newline: "a\nb" is checked as "a", then
    // "b".
    for (size_t at = 0; at <= block.size();) {
      size_t nl = block.find('\n', at);
      if (nl == std::string::npos) nl = block.size();
      std::string_view line = std::string_view(block).substr(at, nl - at);
      if (line.starts_with(prefix)) return std::string(line);
      at = nl + 1;
    }
  }
  return "";
}

}  // namespace testsupport
