#pragma once
// Reading the start of a client's request body without taking it from the
// git child that answers it: what was read is kept and replayed in front of
// the rest, so the child sees the body byte for byte.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/io.h"

namespace tarnwick::gitcache {

// Reads at most limit bytes of r, keeping a copy of each, so the scanned
// part can be replayed in front of the rest.
class copyingReader : public base::Reader {
 public:
  copyingReader(base::Reader& r, int64_t limit) : r_(r), left_(limit) {}
  base::IOResult Read(std::span<char> buf) override {
    if (left_ <= 0) return {0, base::ErrEOF};
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto rr = r_.Read(buf);
    copy.append(buf.data(), rr.n);
    left_ -= static_cast<int64_t>(rr.n);
    return rr;
  }
  std::string copy;

 private:
  base::Reader& r_;
  int64_t left_;
};

// Reads r in blocks of 4096 bytes, so that many small pkt-lines cost few
// reads of the body below.
class bufferedReader : public base::Reader {
 public:
  explicit bufferedReader(base::Reader& r) : r_(r) {}
  base::IOResult Read(std::span<char> out) override {
    if (pos_ == len_) {
      if (err_) return {0, err_};
      auto rr = r_.Read(buf_);
      pos_ = 0;
      len_ = rr.n;
      err_ = rr.err;
      if (len_ == 0) return {0, err_ ? err_ : base::ErrEOF};
    }
    const size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buf_ + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  base::Reader& r_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
  base::Error err_;
};

// The scanned copy of a body, then the rest of it; owns the body.
class replayReader : public base::ReadCloser {
 public:
  replayReader(std::string head, base::ReadCloserPtr rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  base::IOResult Read(std::span<char> buf) override {
    if (pos_ < head_.size()) {
      const size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      return {n, {}};
    }
    return rest_->Read(buf);
  }
  base::Status Close() override { return rest_->Close(); }

 private:
  std::string head_;
  size_t pos_ = 0;
  base::ReadCloserPtr rest_;
};

}  // namespace tarnwick::gitcache
