#pragma once
// An output assembled from runs of texts that already exist (a document
// being rewritten, a prefix computed once) and of new text. Large rewrites
// build their answers this way: the buffer is allocated once and filled in
// one pass, where appending as the walk goes regrows it (copying it again)
// and touches every fresh page twice; on the hosts this runs on, the first
// touch of a fresh page costs more than copying it. Unchanged runs go out
// in one copy each, and runs that follow one another in the same text
// merge into one.
//
// Without a bound the pieces are gathered and written once every piece is
// known, at the exact size. With an upper bound of the size the output is
// reserved at it and written straight away, so nothing is gathered and the
// new text is copied once; a bound that proves too small only costs a
// regrowth.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

class Splice {
 public:
  Splice() = default;
  explicit Splice(size_t bound);

  // A run of a text that outlives the splice.
  void Keep(std::string_view run);
  // New text, copied now.
  void Add(std::string_view text);
  void Add(char c);
  // Appends new text through fn(std::string&), which must only append.
  template <typename F>
  void AddWith(F&& fn) {
    flush();
    std::string& s = direct_ ? out_ : texts_;
    const size_t from = s.size();
    fn(s);
    added(from);
  }

  size_t Size() const { return size_; }
  // The whole output, in a buffer advised onto huge pages. Called once.
  std::string Write();

 private:
  void added(size_t from);
  void flush();

  bool direct_ = false;
  // Written straight away: the output and the kept run not yet copied.
  std::string out_;
  const char* run_ = nullptr;
  size_t runLen_ = 0;
  // Gathered: a piece is a run of a kept text (at) or, when at is null, of
  // texts_ from offset off.
  struct piece {
    const char* at;
    size_t off, len;
  };
  std::vector<piece> pieces_;
  std::string texts_;
  size_t size_ = 0;
};

}  // namespace tarnwick::base
