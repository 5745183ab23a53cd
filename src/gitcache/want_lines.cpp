/*
 * Scans the start of an upload-pack request for "want" lines, keeping ids that are 40 or 64
 * lowercase hex digits. The scanned bytes are handed back in a replay reader ahead of the rest of
 * the body.
 */
#include <algorithm>

#include "gitcache/pktline.h"
#include "gitcache/replay.h"
#include "gitcache/wants.h"

namespace tarnwick::gitcache {

namespace {

// Wants sit at the start of a request; a body is scanned no further.
constexpr int64_t kWantScan = 1 << 20;

}  // namespace

bool validObjectID(std::string_view id) {
  if (id.size() != 40 && id.size() != 64) return false;
  return std::all_of(id.begin(), id.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::string wantedRef(std::string_view id, base::Time t) {
  // Example: the id under kWantedPrefix, then the time in whole Unix seconds, then a slash and the
  // id.
  return fmt::format("{}{}/{}", kWantedPrefix, t.UnixNano() / 1'000'000'000, id);
}

readWantsResult readWants(base::ReadCloserPtr body) {
  readWantsResult out;
  copyingReader cr(*body, kWantScan);
  {
    bufferedReader br(cr);
    pktReader pr(br);
    pktLine line;
    bool first = true;
    while (pr.next(line)) {
      if (line.kind == pktKind::pktFlush) break;
      if (line.kind != pktKind::pktData) continue;
      std::string_view p = line.payload;
      // Stops at the first flush. It also stops when the first data line names a v2 command other
      // than fetch. From "want <id> ofs-delta", only the text before the space is kept.
      if (first && p.starts_with("command=") && p != "command=fetch") break;
      first = false;
      if (!p.starts_with("want ")) continue;
      p.remove_prefix(5);
      std::string_view id = p.substr(0, p.find(' '));
      if (validObjectID(id)) out.wants.emplace_back(id);
    }
  }
  out.replay = std::make_unique<replayReader>(std::move(cr.copy), std::move(body));
  return out;
}

}  // namespace tarnwick::gitcache
