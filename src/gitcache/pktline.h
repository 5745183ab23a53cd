#pragma once
// Git's pkt-line framing, read side: four hex digits giving the line's
// length with themselves, then the payload; "0000", "0001" and "0002" are
// the flush, delimiter and response-end markers.
#include <string>

#include "base/io.h"
#include "base/result.h"

namespace tarnwick::gitcache {

enum class pktKind { pktData, pktFlush, pktDelim, pktResponseEnd };

struct pktLine {
  pktKind kind = pktKind::pktFlush;
  std::string payload;  // data lines only, one trailing "\n" removed
};

// Reads one pkt-line per call straight from r, never ahead of it; the
// caller puts a buffer under r when it reads many small lines. Ends of
// input come back as the reader's own ErrEOF or ErrUnexpectedEOF.
class pktReader {
 public:
  explicit pktReader(base::Reader& r) : r_(r) {}
  base::Result<pktLine> next();
  // As next, reusing line's storage.
  base::Status next(pktLine& line);

 private:
  base::Reader& r_;
};

// The longest pkt-line, length field included.
constexpr size_t kMaxPktLen = 65520;

}  // namespace tarnwick::gitcache
