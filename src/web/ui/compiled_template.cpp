#include "web/ui/compiled_template.h"

namespace tarnwick::web {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<CompiledTemplate> CompiledTemplate::Compile(std::string text) {
  CompiledTemplate t;
  t.text_ = std::move(text);
  const std::string_view in = t.text_;
  std::vector<size_t> open;  // indexes of the sections not yet closed
  auto add = [&t](op what, size_t off, size_t len) {
    t.pieces_.push_back({what, static_cast<uint32_t>(off), static_cast<uint32_t>(len)});
  };
  size_t runStart = 0;  // the literal text not yet added starts here
  auto flushText = [&](size_t pos) {
    if (pos > runStart) add(op::text, runStart, pos - runStart);
  };
  size_t pos = 0;
  while (pos < in.size()) {
    if (in[pos] == '\r' || in[pos] == '\n') {
      flushText(pos);
      size_t n = in[pos] == '\r' && pos + 1 < in.size() && in[pos + 1] == '\n' ? 2 : 1;
      add(op::newline, pos, n);
      pos += n;
      runStart = pos;
      continue;
    }
    if (!in.substr(pos).starts_with("{{")) {
      ++pos;
      continue;
    }
    flushText(pos);
    size_t contents = pos + 2;
    bool triple = contents < in.size() && in[contents] == '{';
    if (triple) ++contents;
    std::string_view close = triple ? "}}}" : "}}";
    size_t end = in.find(close, contents);
    if (end == std::string_view::npos) return base::Failf("Unclosed tag at {}", pos);
    std::string_view tag = trim(in.substr(contents, end - contents));
    std::string_view whole = in.substr(pos, end + close.size() - pos);
    op what = op::value;
    std::string_view name = tag;
    switch (triple || tag.empty() ? '\0' : tag[0]) {
      case '=':
      case '>':
        return base::Failf("not compiled: {}", whole);
      case '!':
        pos = end + close.size();
        runStart = pos;
        continue;
      case '#':
        what = op::section;
        name = trim(tag.substr(1));
        break;
      case '^':
        what = op::inverted;
        name = trim(tag.substr(1));
        break;
      case '&':
        name = trim(tag.substr(1));
        break;
      case '/': {
        name = trim(tag.substr(1));
        if (open.empty()) return base::Failf("Unopened section \"{}\" at {}", name, pos);
        piece& sec = t.pieces_[open.back()];
        if (in.substr(sec.off, sec.len) != name) {
          return base::Failf("Unclosed section \"{}\"", in.substr(sec.off, sec.len));
        }
        sec.end = static_cast<uint32_t>(t.pieces_.size());
        open.pop_back();
        pos = end + close.size();
        runStart = pos;
        continue;
      }
      default:
        break;
    }
    if (name.find('.') != std::string_view::npos) return base::Failf("not compiled: {}", whole);
    add(what, static_cast<size_t>(name.data() - in.data()), name.size());
    if (what != op::value) open.push_back(t.pieces_.size() - 1);
    pos = end + close.size();
    runStart = pos;
  }
  flushText(pos);
  if (!open.empty()) {
    const piece& sec = t.pieces_[open.back()];
    return base::Failf("Unclosed section \"{}\"", in.substr(sec.off, sec.len));
  }
  if (t.text_.size() > UINT32_MAX) return base::Fail("template too large");
  t.join();
  return t;
}

// A line break can only be dropped when a section was entered or left on
// its line, that is when a section tag stands between it and the line
// break before it. Every other one is plain text, and runs of text are
// joined into one piece: far fewer pieces to walk, with the same bytes.
void CompiledTemplate::join() {
  std::vector<bool> closes(pieces_.size() + 1, false);  // a section's end tag stands before this piece
  for (const piece& p : pieces_) {
    if (p.what == op::section || p.what == op::inverted) closes[p.end] = true;
  }
  std::vector<bool> check(pieces_.size(), false);
  for (size_t k = 0; k < pieces_.size(); ++k) {
    if (pieces_[k].what != op::newline) continue;
    for (size_t j = k;; --j) {
      if (closes[j]) {
        check[k] = true;
        break;
      }
      if (j == 0 || pieces_[j - 1].what == op::newline) break;
      if (pieces_[j - 1].what == op::section || pieces_[j - 1].what == op::inverted) {
        check[k] = true;
        break;
      }
    }
  }
  std::vector<piece> raw = std::move(pieces_);
  pieces_.clear();
  joinRange(raw, check, 0, raw.size());
}

void CompiledTemplate::joinRange(const std::vector<piece>& in, const std::vector<bool>& check, size_t begin,
                                 size_t end) {
  bool extend = false;  // the last piece out is text this run may grow
  for (size_t i = begin; i < end; ++i) {
    const piece& p = in[i];
    bool plain = p.what == op::text || (p.what == op::newline && !check[i]);
    if (plain || p.what == op::newline) {
      if (!extend || !plain) {
        pieces_.push_back({plain ? op::text : op::newline, static_cast<uint32_t>(literals_.size()), 0});
      }
      piece& out = pieces_.back();
      literals_.append(text_, p.off, p.len);
      out.len += p.len;
      if (p.what == op::newline) {
        out.tail = 0;
      } else if (out.tail != kNoBreak) {
        out.tail += p.len;
      }
      extend = plain;
      continue;
    }
    extend = false;
    size_t at = pieces_.size();
    pieces_.push_back(p);
    if (p.what == op::value) continue;
    joinRange(in, check, i + 1, p.end);
    pieces_[at].end = static_cast<uint32_t>(pieces_.size());
    i = p.end - 1;
  }
}

// The library writes a line once it ends, and drops it when a section was
// entered or left on it and nothing but blanks is left; out is written at
// once and cut back instead, from the start of the line.
class CompiledTemplate::renderer {
 public:
  renderer(const CompiledTemplate& t, std::string& out, const Record& root)
      : t_(t), out_(out), lineStart_(out.size()) {
    stack_.reserve(8);
    stack_.push_back(&root);
  }

  void run(size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const piece& p = t_.pieces_[i];
      switch (p.what) {
        case op::text:
          out_.append(t_.literals_.data() + p.off, p.len);
          if (p.tail != kNoBreak) lineStart_ = out_.size() - p.tail;
          break;
        case op::newline:
          if (!dropLine()) out_.append(t_.literals_.data() + p.off, p.len);
          lineStart_ = out_.size();
          sectionTag_ = false;
          break;
        case op::value:
          if (const Record::entry* e = lookup(p); e && e->what == Record::kind::text) out_ += e->text;
          break;
        case op::section:
        case op::inverted: {
          const Record::entry* e = lookup(p);
          bool empty = e == nullptr || (e->what == Record::kind::flag && !e->on) ||
                       (e->what == Record::kind::list && e->items.empty());
          if (p.what == op::inverted) {
            if (empty) enter(nullptr, i + 1, p.end);
          } else if (!empty) {
            if (e->what == Record::kind::list) {
              for (const Record& item : e->items) enter(&item, i + 1, p.end);
            } else {
              enter(e->what == Record::kind::object ? &e->items.front() : nullptr, i + 1, p.end);
            }
          }
          i = p.end - 1;
          break;
        }
      }
    }
  }

  // Cuts the line just written when a section was entered or left on it
  // and it holds nothing but blanks; true when it did.
  bool dropLine() {
    if (!sectionTag_) return false;
    for (size_t i = lineStart_; i < out_.size(); ++i) {
      if (out_[i] != ' ' && out_[i] != '\t') return false;
    }
    out_.resize(lineStart_);
    return true;
  }

 private:
  // A value found in the innermost enclosing record that has the name.
  const Record::entry* lookup(const piece& p) const {
    std::string_view name(t_.text_.data() + p.off, p.len);
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      if (*it == nullptr) continue;
      if (const Record::entry* e = (*it)->find(name)) return e;
    }
    return nullptr;
  }

  void enter(const Record* scope, size_t begin, size_t end) {
    sectionTag_ = true;
    stack_.push_back(scope);
    run(begin, end);
    stack_.pop_back();
    sectionTag_ = true;
  }

  const CompiledTemplate& t_;
  std::string& out_;
  size_t lineStart_;
  bool sectionTag_ = false;
  std::vector<const Record*> stack_;
};

void CompiledTemplate::Render(std::string& out, const Record& data) const {
  renderer r(*this, out, data);
  r.run(0, pieces_.size());
  r.dropLine();  // the last line, ended by the block's end
}

}  // namespace tarnwick::web
