/*
 * Loads a template tree once and renders pages and single blocks from it. load splits the layout
 * and component files into a shared block map. For each page file it overlays the page's own
 * blocks, adds defaults, inlines every {{> name}} into "base" and compiles the result as one
 * mustache template. Shared blocks that expand on their own are compiled as mustache and as
 * CompiledTemplate. std::call_once fixes the outcome, the parsed sets or the first error, and
 * every render method calls load first. Mustache escaping is disabled, so View values must already
 * be escaped.
 */
#include "web/ui/templates.h"

#include <fmt/format.h>

#include <vector>

#include "base/text.h"
#include "web/ui/compiled_template.h"

namespace tarnwick::web {
namespace {

using kainjow::mustache::mustache;
using blockMap = std::map<std::string, std::string, std::less<>>;

constexpr std::string_view kDefine = "{{!define ";
constexpr std::string_view kEnd = "{{!end}}";
// Nesting deeper than this can only be a block that includes itself.
constexpr int kMaxDepth = 16;

// The blocks of one file. Text outside blocks is only there for the reader
// and must be blank.
base::Status splitBlocks(std::string_view file, std::string_view text, blockMap& into) {
  size_t pos = 0;
  while (true) {
    size_t start = text.find(kDefine, pos);
    // The text from pos up to the next define, or to the end of the file when there is none; any
    // non-blank character there fails the file.
    std::string_view between = text.substr(pos, start == std::string_view::npos ? text.size() - pos : start - pos);
    if (!base::TrimSpace(between).empty()) {
      return base::Failf("template {}: text outside a block", file);
    }
    if (start == std::string_view::npos) return base::Ok();
    size_t close = text.find("}}", start);
    if (close == std::string_view::npos) return base::Failf("template {}: unclosed block name", file);
    // The name is whatever lies between "{{!define " and the first "}}", trimmed.
    std::string name(base::TrimSpace(text.substr(start + kDefine.size(), close - start - kDefine.size())));
    size_t body = close + 2;
    // One newline after the opening tag is dropped, so "{{!define a}}\nX{{!end}}" gives the block
    // "X"; a newline before {{!end}} would stay in the block.
    if (body < text.size() && text[body] == '\n') ++body;
    size_t end = text.find(kEnd, body);
    if (end == std::string_view::npos) return base::Failf("template {}: block {} has no {{{{!end}}}}", file, name);
    if (name.empty()) return base::Failf("template {}: block without a name", file);
    // load passes one map to every layout and component file, so a name defined in two of them
    // fails too. Page blocks go into a separate map so they can override shared ones.
    if (!into.emplace(name, std::string(text.substr(body, end - body))).second) {
      return base::Failf("template {}: block {} defined twice", file, name);
    }
    pos = end + kEnd.size();
  }
}

// Puts every {{> name}} of text in place from blocks, recursively, so the
// page is parsed once as a whole and a missing block is a load error
// rather than an empty spot in a page.
base::Status expand(std::string_view text, const blockMap& blocks, int depth, std::string& out) {
  // The root is at depth 0. A block that includes itself fails at depth 17 instead of recursing
  // without end.
  if (depth > kMaxDepth) return base::Fail("templates nest too deeply (a block includes itself)");
  size_t pos = 0;
  while (true) {
    // Only "{{>" tags are replaced; every other mustache tag is copied as it is for the compiler.
    size_t tag = text.find("{{>", pos);
    if (tag == std::string_view::npos) {
      out.append(text.substr(pos));
      return base::Ok();
    }
    size_t close = text.find("}}", tag);
    if (close == std::string_view::npos) return base::Fail("unclosed partial tag");
    out.append(text.substr(pos, tag - pos));
    // Trimmed, so "{{> header }}" and "{{>header}}" name the same block.
    std::string_view name = base::TrimSpace(text.substr(tag + 3, close - tag - 3));
    auto it = blocks.find(name);
    if (it == blocks.end()) return base::Failf("template: no block named {}", name);
    // A nested failure returns at once with out only partly filled; expandBlock then discards the
    // text.
    if (auto st = expand(it->second, blocks, depth + 1, out); !st) return st;
    pos = close + 2;
  }
}

// The block with every block it uses put in place.
base::Result<std::string> expandBlock(std::string_view root, const blockMap& blocks) {
  std::string text;
  auto it = blocks.find(root);
  if (it == blocks.end()) return base::Failf("template: no block named {}", root);
  if (auto st = expand(it->second, blocks, 0, text); !st) return base::Fail(st.error());
  return text;
}

base::Result<std::unique_ptr<mustache>> compile(std::string_view root, const std::string& text) {
  auto m = std::make_unique<mustache>(text);
  if (!m->is_valid()) return base::Failf("template {}: {}", root, m->error_message());
  // Values are escaped for their place when the view is built.
  m->set_custom_escape([](const std::string& s) { return s; });
  return m;
}

// Collects rendered lines and hands them on in large pieces.
class chunkWriter {
 public:
  explicit chunkWriter(net::ResponseWriter& w) : w_(w) {}
  void add(const std::string& s) {
    buf_ += s;
    // Pieces are buffered until at least 32 KiB have collected, and finish writes whatever is
    // left.
    if (buf_.size() >= 32 * 1024) flush();
  }
  base::Status finish() {
    flush();
    return err_ ? base::Fail(err_) : base::Ok();
  }

 private:
  void flush() {
    // After the first write error nothing more is written: later buffers are discarded and finish
    // returns that first error.
    if (!err_ && !buf_.empty()) {
      if (auto r = w_.Write(buf_); r.err) err_ = r.err;
    }
    buf_.clear();
  }
  net::ResponseWriter& w_;
  std::string buf_;
  base::Error err_;
};

}  // namespace

struct Templates::parsed {
  // Keyed by the page file's name without its directory or extension: "pages/stats.html" gives
  // "stats".
  std::map<std::string, std::unique_ptr<mustache>, std::less<>> pages;
  std::map<std::string, std::unique_ptr<mustache>, std::less<>> blocks;
  // The same blocks for rendering over a Record.
  std::map<std::string, base::Result<CompiledTemplate>, std::less<>> compiled;
};

Templates::Templates() : Templates(embedded::WebTemplates()) {}
Templates::Templates(std::span<const EmbeddedFile> files) : files_(files) {}
Templates::~Templates() = default;

base::Status Templates::load() {
  std::call_once(once_, [this] {
    blockMap shared;
    std::vector<const EmbeddedFile*> pageFiles;
    // Files outside pages/, layout/ and components/ are ignored. Pages are only collected here, so
    // every shared block exists before any page is expanded, whatever the order of the span.
    for (const EmbeddedFile& f : files_) {
      if (f.Name.starts_with("pages/")) {
        pageFiles.push_back(&f);
      } else if (f.Name.starts_with("layout/") || f.Name.starts_with("components/")) {
        if (auto st = splitBlocks(f.Name, f.Bytes, shared); !st) {
          err_ = st.error();
          return;
        }
      }
    }
    auto sets = std::make_unique<parsed>();
    for (const EmbeddedFile* f : pageFiles) {
      std::string_view file = f->Name.substr(f->Name.rfind('/') + 1);
      std::string name(file.substr(0, file.rfind('.')));
      // Each page gets its own copy, so one page's blocks never reach another.
      blockMap blocks = shared;
      blockMap own;
      if (auto st = splitBlocks(f->Name, f->Bytes, own); !st) {
        err_ = st.error();
        return;
      }
      // A page's blocks take precedence; the optional ones default to
      // nothing and the title to the product name.
      for (auto& [k, v] : own) blocks[k] = std::move(v);
      // try_emplace fills these only when the page did not define them.
      blocks.try_emplace("title", "tarnwick proxy");
      blocks.try_emplace("head", "");
      blocks.try_emplace("scripts", "");
      auto text = expandBlock("base", blocks);
      if (!text) {
        err_ = base::Wrap(text.error(), f->Name);
        return;
      }
      auto m = compile("base", *text);
      if (!m) {
        err_ = base::Wrap(m.error(), f->Name);
        return;
      }
      sets->pages.emplace(std::move(name), std::move(*m));
    }
    for (const auto& [name, _] : shared) {
      auto text = expandBlock(name, shared);
      if (!text) continue;  // a block that needs a page's blocks renders only inside a page
      auto m = compile(name, *text);
      if (!m) continue;
      sets->blocks.emplace(name, std::move(*m));
      auto fast = CompiledTemplate::Compile(std::move(*text));
      if (!fast) fast = base::Fail(base::Wrap(fast.error(), fmt::format("template {}", name)));
      sets->compiled.emplace(name, std::move(fast));
    }
    // sets_ is set only when every page loaded, and err_ is empty exactly then, so the renderers
    // use sets_ only after load returned Ok.
    sets_ = std::move(sets);
  });
  // A failed load is never retried; every later call returns the same error.
  if (err_) return base::Fail(err_);
  return base::Ok();
}

base::Status Templates::Render(net::ResponseWriter& w, std::string_view page, const View& data) {
  if (auto st = load(); !st) return st;
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  auto it = sets_->pages.find(page);
  if (it == sets_->pages.end()) return base::Fail(ErrAbortHandler);
  chunkWriter out(w);
  // Rendered pieces go through chunkWriter, so the client gets 32 KiB writes rather than one write
  // per piece.
  it->second->render(data.Data(), [&out](const std::string& s) { out.add(s); });
  return out.finish();
}

base::Status Templates::RenderTo(std::string& out, std::string_view page, const View& data) {
  if (auto st = load(); !st) return st;
  auto it = sets_->pages.find(page);
  if (it == sets_->pages.end()) return base::Fail(ErrAbortHandler);
  // Appends to out without clearing it.
  it->second->render(data.Data(), [&out](const std::string& s) { out += s; });
  return base::Ok();
}

base::Status Templates::RenderBlock(std::string& out, std::string_view block, const View& data) {
  if (auto st = load(); !st) return st;
  // Only shared blocks that expanded without a page's blocks are here; any other name fails as
  // unknown.
  auto it = sets_->blocks.find(block);
  if (it == sets_->blocks.end()) return base::Failf("template: no block named {}", block);
  it->second->render(data.Data(), [&out](const std::string& s) { out += s; });
  return base::Ok();
}

base::Status Templates::RenderBlock(std::string& out, std::string_view block, const Record& data) {
  if (auto st = load(); !st) return st;
  auto it = sets_->compiled.find(block);
  if (it == sets_->compiled.end()) return base::Failf("template: no block named {}", block);
  if (!it->second) return base::Fail(it->second.error());
  it->second->Render(out, data);
  return base::Ok();
}

}  // namespace tarnwick::web
