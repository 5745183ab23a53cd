/*
 * Turns a Git server's ref listing into a map from branch and tag names to object ids, plus the
 * ref that HEAD points to. readAdvertisement takes the reply to an info/refs request: it skips an
 * optional "# service=" line and the flush after it, and returns at once, reading no refs, when
 * the server says "version 2". Otherwise it skips a "version 1" line and gives the first remaining
 * packet to parseV0Advertisement. That function reads packets up to a flush, and only the first
 * data line's capabilities can supply HEAD. readLsRefs parses a protocol v2 ls-refs reply instead,
 * and keptRef applies the same name filter for both parsers.
 */
#include <cctype>

#include "base/text.h"
#include "gitcache/upstream.h"

namespace tarnwick::gitcache {

namespace {

// A mirror holds branches and tags only; peeled tag entries name no ref.
bool keptRef(std::string_view name) {
  // Besides peeled entries such as "refs/tags/v1^{}", this drops every ref outside heads and tags,
  // for example "refs/pull/7/head".
  return (name.starts_with("refs/heads/") || name.starts_with("refs/tags/")) && !name.ends_with("^{}");
}

}  // namespace

// Splits caps on whitespace and returns what follows "symref=<name>:" in the first field that
// matches. For example, "multi_ack symref=HEAD:refs/heads/main" with name "HEAD" gives
// "refs/heads/main". It returns an empty string when no field matches.
std::string symrefTarget(std::string_view caps, std::string_view name) {
  const std::string prefix = "symref=" + std::string(name) + ":";
  size_t i = 0;
  while (i < caps.size()) {
    while (i < caps.size() && std::isspace(static_cast<unsigned char>(caps[i]))) ++i;
    size_t j = i;
    while (j < caps.size() && !std::isspace(static_cast<unsigned char>(caps[j]))) ++j;
    std::string_view field = caps.substr(i, j - i);
    if (field.starts_with(prefix)) return std::string(field.substr(prefix.size()));
    i = j;
  }
  return {};
}

// line is the packet the caller already read. Packets that are not data are passed over until the
// flush that ends the listing.
base::Result<upstreamRefs> parseV0Advertisement(pktReader& r, pktLine line) {
  upstreamRefs out;
  bool first = true;
  while (line.kind != pktKind::pktFlush) {
    if (line.kind == pktKind::pktData) {
      std::string_view p = line.payload;
      std::string_view refPart = p, caps;
      // A line without a NUL is all ref, and caps stays empty.
      if (size_t nul = p.find('\0'); nul != std::string_view::npos) {
        refPart = p.substr(0, nul);
        caps = p.substr(nul + 1);
      }
      if (first) out.head = symrefTarget(caps, "HEAD");
      const size_t sp = refPart.find(' ');
      // A data line needs a space between the id and the name; otherwise the whole listing fails.
      if (sp == std::string_view::npos) return base::Failf("invalid ref advertisement line {}", base::Quote(refPart));
      std::string_view name = refPart.substr(sp + 1);
      // Servers list refs in name order, so the end is the place to insert.
      if (keptRef(name)) out.refs.insert_or_assign(out.refs.end(), std::string(name), std::string(refPart.substr(0, sp)));
      first = false;
    }
    // next(line) overwrites line in place, so the views p, refPart and caps from the previous
    // packet are not used after this call.
    if (auto st = r.next(line); !st) return base::Fail(st.error(), "reading ref advertisement");
  }
  return out;
}

base::Result<advertisement> readAdvertisement(pktReader& r) {
  auto readFirst = [&]() -> base::Result<pktLine> {
    auto line = r.next();
    if (!line) return line;
    // A server may leave the service line out; then its first packet is
    // already the advertisement's.
    if (line->kind == pktKind::pktData && line->payload.starts_with("# service=")) {
      auto flush = r.next();
      if (!flush) return flush;
      if (flush->kind != pktKind::pktFlush) return base::Fail("no flush after the service line");
      return r.next();
    }
    return line;
  };
  auto first = readFirst();
  if (!first) return base::Fail(first.error(), "reading ref advertisement");
  advertisement out;
  // The out.refs map stays empty here; with v2 the refs come from a separate ls-refs exchange.
  if (first->kind == pktKind::pktData && first->payload == "version 2") {
    out.v2 = true;
    return out;
  }
  if (first->kind == pktKind::pktData && first->payload == "version 1") {
    first = r.next();
    if (!first) return base::Fail(first.error(), "reading ref advertisement");
  }
  auto refs = parseV0Advertisement(r, std::move(*first));
  if (!refs) return base::Fail(refs.error());
  out.refs = std::move(*refs);
  return out;
}

// Each data line is "<id> <name> [attribute...]". For example, "abc HEAD
// symref-target:refs/heads/main" sets head and stores nothing in refs, because HEAD itself is
// never kept as a ref.
base::Result<upstreamRefs> readLsRefs(pktReader& r) {
  upstreamRefs out;
  pktLine line;
  std::vector<std::string_view> fields;
  for (;;) {
    if (auto st = r.next(line); !st) return base::Fail(st.error(), "reading ls-refs response");
    if (line.kind == pktKind::pktFlush) break;
    if (line.kind != pktKind::pktData) continue;
    fields.clear();
    std::string_view p = line.payload;
    // Using <= yields an empty field after a trailing space. An empty payload yields a single
    // empty field, which then fails the count check below.
    for (size_t i = 0; i <= p.size();) {
      size_t j = p.find(' ', i);
      if (j == std::string_view::npos) j = p.size();
      fields.push_back(p.substr(i, j - i));
      i = j + 1;
    }
    if (fields.size() < 2) return base::Failf("invalid ls-refs line {}", base::Quote(p));
    if (fields[1] == "HEAD") {
      for (size_t k = 2; k < fields.size(); ++k) {
        // 14 is the length of "symref-target:". If several such fields appear, the last one wins.
        if (fields[k].starts_with("symref-target:")) out.head = std::string(fields[k].substr(14));
      }
    } else if (keptRef(fields[1])) {
      out.refs.insert_or_assign(out.refs.end(), std::string(fields[1]), std::string(fields[0]));
    }
  }
  return out;
}

bool refsDiffer(const std::map<std::string, std::string>& local, const std::map<std::string, std::string>& upstream) {
  // Both are ordered by name: one walk side by side, no lookups.
  return local != upstream;
}

}  // namespace tarnwick::gitcache
