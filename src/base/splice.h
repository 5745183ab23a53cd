#pragma once
// An output assembled from runs of texts that already exist (a document
// being rewritten, a prefix computed once) and of new text, written out
// only when every piece is known. Large rewrites build their answers this
// way: the buffer is allocated once at its exact size and filled in one
// pass, where appending as the walk goes regrows it (copying it again) and
// touches every fresh page twice; unchanged runs go out in one copy each,
// and runs that follow one another in the same text merge into one.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::base {

class Splice {
 public:
  // A run of a text that outlives the splice, copied only by Write.
  void Keep(std::string_view run);
  // New text, copied into the splice now.
  void Add(std::string_view text);
  void Add(char c);
  // Appends new text through fn(std::string&), which must only append.
  template <typename F>
  void AddWith(F&& fn) {
    const size_t from = texts_.size();
    fn(texts_);
    addText(from);
  }

  size_t Size() const { return size_; }
  // The whole output, in a buffer of its exact size advised onto huge pages.
  std::string Write() const;

 private:
  void addText(size_t from);

  // A piece is a run of a kept text (at) or, when at is null, of texts_
  // from offset off.
  struct piece {
    const char* at;
    size_t off, len;
  };
  std::vector<piece> pieces_;
  std::string texts_;
  size_t size_ = 0;
};

}  // namespace tarnwick::base
