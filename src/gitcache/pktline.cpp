/*
 * Decodes git pkt-lines one per call: the four hex digits give the length, lengths 0 to 2 become
 * markers, and anything longer is read as payload.
 */
#include "gitcache/pktline.h"

#include "base/text.h"

namespace tarnwick::gitcache {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Status pktReader::next(pktLine& line) {
  char head[4];
  if (auto r = base::ReadFull(r_, head); r.err) return base::Fail(r.err);
  int len = 0;
  for (char c : head) {
    int d = hexDigit(c);
    if (d < 0) return base::Failf("invalid pkt-line length {}", base::Quote(std::string_view(head, 4)));
    // Each digit shifts the length one hex place, so "001e" gives 30: four header bytes plus 26 of
    // payload.
    len = len * 16 + d;
  }
  line.payload.clear();
  switch (len) {
    case 0: line.kind = pktKind::pktFlush; return {};
    case 1: line.kind = pktKind::pktDelim; return {};
    case 2: line.kind = pktKind::pktResponseEnd; return {};
    default: break;
  }
  // Length 3 cannot even hold its own header, and lengths over kMaxPktLen are refused before any
  // payload is allocated.
  if (len == 3 || len > static_cast<int>(kMaxPktLen)) return base::Failf("invalid pkt-line length {}", len);
  line.kind = pktKind::pktData;
  line.payload.resize(static_cast<size_t>(len - 4));
  if (!line.payload.empty()) {
    if (auto r = base::ReadFull(r_, line.payload); r.err) return base::Fail(r.err);
  }
  if (!line.payload.empty() && line.payload.back() == '\n') line.payload.pop_back();
  return {};
}

base::Result<pktLine> pktReader::next() {
  pktLine line;
  if (auto st = next(line); !st) return base::Fail(st.error());
  return line;
}

}  // namespace tarnwick::gitcache
