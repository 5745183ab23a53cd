#pragma once
// The artifact size limit applied while a body is read, for bodies whose
// declared length passed (or that declared none).
#include <cstdint>

#include "base/io.h"
#include "core/fetch/fetcher.h"

namespace tarnwick::fetch {

// Wraps body so at most limit bytes come through: the read that would pass
// the limit returns only the bytes within it together with
// ErrArtifactTooLarge, and so does every read after it (with no bytes). A
// body of exactly the limit ends normally. Owns and closes body.
base::ReadCloserPtr NewSizeLimitedBody(base::ReadCloserPtr body, int64_t limit);

}  // namespace tarnwick::fetch
