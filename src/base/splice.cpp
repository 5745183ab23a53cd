#include "base/splice.h"

#include "base/file.h"

namespace tarnwick::base {

void Splice::Keep(std::string_view run) {
  if (run.empty()) return;
  size_ += run.size();
  if (!pieces_.empty()) {
    piece& last = pieces_.back();
    if (last.at != nullptr && last.at + last.len == run.data()) {
      last.len += run.size();
      return;
    }
  }
  pieces_.push_back({run.data(), 0, run.size()});
}

void Splice::Add(std::string_view text) {
  const size_t from = texts_.size();
  texts_.append(text);
  addText(from);
}

void Splice::Add(char c) {
  const size_t from = texts_.size();
  texts_.push_back(c);
  addText(from);
}

void Splice::addText(size_t from) {
  const size_t len = texts_.size() - from;
  if (len == 0) return;
  size_ += len;
  if (!pieces_.empty()) {
    piece& last = pieces_.back();
    if (last.at == nullptr && last.off + last.len == from) {
      last.len += len;
      return;
    }
  }
  pieces_.push_back({nullptr, from, len});
}

std::string Splice::Write() const {
  std::string out;
  out.reserve(size_);
  AdviseHugePages(out.data(), out.capacity());
  for (const piece& p : pieces_) out.append(p.at != nullptr ? p.at : texts_.data() + p.off, p.len);
  return out;
}

}  // namespace tarnwick::base
