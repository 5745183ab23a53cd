#include "core/fetch/size_limit.h"

#include <algorithm>

namespace tarnwick::fetch {
namespace {

class sizeLimitedBody final : public base::ReadCloser {
 public:
  sizeLimitedBody(base::ReadCloserPtr body, int64_t limit) : body_(std::move(body)), remaining_(limit) {}

  base::IOResult Read(std::span<char> buf) override {
    // Once past the limit the wrapped stream is left alone: nothing more of
    // it may reach the caller.
    if (remaining_ < 0) return {0, ErrArtifactTooLarge};
    if (buf.empty()) return {0, {}};
    // One byte beyond the limit is asked for, so a body of exactly the limit
    // ends cleanly while a longer one is caught on the read that passes it.
    size_t want = std::min<uint64_t>(buf.size(), static_cast<uint64_t>(remaining_) + 1);
    base::IOResult r = body_->Read(buf.first(want));
    int64_t before = remaining_;
    remaining_ -= static_cast<int64_t>(r.n);
    if (remaining_ >= 0) return r;
    return {static_cast<size_t>(before), ErrArtifactTooLarge};
  }

  base::Status Close() override { return body_->Close(); }

 private:
  base::ReadCloserPtr body_;
  int64_t remaining_;
};

}  // namespace

base::ReadCloserPtr NewSizeLimitedBody(base::ReadCloserPtr body, int64_t limit) {
  return std::make_unique<sizeLimitedBody>(std::move(body), limit);
}

}  // namespace tarnwick::fetch
