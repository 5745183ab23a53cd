/*
 * Builds one output string in one of two modes chosen at construction. With a bound (direct), text
 * goes into out_ at once, but the latest kept run is held back so that adjacent runs merge before
 * a single copy. Without one, pieces point into kept texts or into texts_, and Write joins them
 * into a buffer reserved at exactly size_.
 */
#include "base/splice.h"

#include "base/file.h"

namespace tarnwick::base {

Splice::Splice(size_t bound) : direct_(true) {
  out_.reserve(bound);
  AdviseHugePages(out_.data(), out_.capacity());
}

void Splice::Keep(std::string_view run) {
  if (run.empty()) return;
  size_ += run.size();
  if (direct_) {
    // Keep(t.substr(0, 10)) then Keep(t.substr(10, 5)) become one 15-byte run, copied in one
    // append.
    if (run_ != nullptr && run_ + runLen_ == run.data()) {
      runLen_ += run.size();
      return;
    }
    // The held run is copied before a new one replaces it, which keeps the output in call order.
    flush();
    run_ = run.data();
    runLen_ = run.size();
    return;
  }
  if (!pieces_.empty()) {
    piece& last = pieces_.back();
    if (last.at != nullptr && last.at + last.len == run.data()) {
      last.len += run.size();
      return;
    }
  }
  // off is unused for a kept piece.
  pieces_.push_back({run.data(), 0, run.size()});
}

void Splice::flush() {
  if (runLen_ == 0) return;
  out_.append(run_, runLen_);
  run_ = nullptr;
  runLen_ = 0;
}

void Splice::Add(std::string_view text) {
  AddWith([&](std::string& s) { s.append(text); });
}

void Splice::Add(char c) {
  AddWith([&](std::string& s) { s.push_back(c); });
}

void Splice::added(size_t from) {
  if (direct_) {
    size_ += out_.size() - from;
    return;
  }
  const size_t len = texts_.size() - from;
  if (len == 0) return;
  size_ += len;
  if (!pieces_.empty()) {
    piece& last = pieces_.back();
    // New bytes merge with the last piece when it is a texts_ piece ending exactly where they
    // begin.
    if (last.at == nullptr && last.off + last.len == from) {
      last.len += len;
      return;
    }
  }
  pieces_.push_back({nullptr, from, len});
}

std::string Splice::Write() {
  if (direct_) {
    flush();
    // out_ is moved out, so Write can be called only once.
    return std::move(out_);
  }
  std::string out;
  out.reserve(size_);
  AdviseHugePages(out.data(), out.capacity());
  for (const piece& p : pieces_) out.append(p.at != nullptr ? p.at : texts_.data() + p.off, p.len);
  return out;
}

}  // namespace tarnwick::base
