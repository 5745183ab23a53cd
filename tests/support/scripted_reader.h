#pragma once
// A reader that plays back a script of source reads: each step hands out its
// bytes (across several reads when the caller's buffer is smaller) and then
// its error, together with the step's last bytes, as real streams do. After
// the script it reports EOF.
#include <span>
#include <string>
#include <vector>

#include "base/io.h"

namespace tarnwick::testing {

class ScriptedReader : public base::ReadCloser {
 public:
  struct Step {
    std::string bytes;
    base::Error err;  // returned with the step's last bytes
  };
  explicit ScriptedReader(std::vector<Step> steps) : steps_(std::move(steps)) {}

  // The body cut into chunks of at most n bytes, EOF on a read of its own.
  static std::vector<Step> Chunks(std::string_view body, size_t n) {
    std::vector<Step> out;
    for (size_t i = 0; i < body.size(); i += n) out.push_back({std::string(body.substr(i, n)), {}});
    return out;
  }

  base::IOResult Read(std::span<char> buf) override {
    ++reads;
    if (next_ >= steps_.size()) return {0, base::ErrEOF};
    Step& s = steps_[next_];
    size_t n = std::min(buf.size(), s.bytes.size() - off_);
    s.bytes.copy(buf.data(), n, off_);
    off_ += n;
    if (off_ < s.bytes.size()) return {n, {}};
    ++next_;
    off_ = 0;
    return {n, s.err};
  }

  base::Status Close() override {
    ++closes;
    return base::Ok();
  }

  int reads = 0;
  int closes = 0;

 private:
  std::vector<Step> steps_;
  size_t next_ = 0;
  size_t off_ = 0;
};

}  // namespace tarnwick::testing
