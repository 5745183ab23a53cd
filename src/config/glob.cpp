/*
 * Matches slash-separated names against glob patterns. scanChunk splits a pattern into chunks,
 * each with its leading stars and the text up to the next star outside brackets. matchChunk tests
 * one chunk against the front of the name. PathMatch moves through the chunks in order, and when a
 * chunk follows a star it retries that chunk at each later start before the next '/'. Any Bad
 * chunk result becomes ErrBadPattern, and ValidPathGlob reuses this by matching against an empty
 * name.
 */
#include "config/glob.h"

#include "base/text.h"

namespace tarnwick::config {
namespace {

struct Chunk {
  bool star = false;
  std::string_view chunk;
  std::string_view rest;
};

Chunk scanChunk(std::string_view pattern) {
  Chunk c;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    c.star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char ch = pattern[i];
    if (ch == '\\') {
      // The escaped character is skipped, so "\*" cannot end the chunk. A lone backslash at the
      // very end stays in the chunk, and matchChunk then reports it as Bad.
      if (i + 1 < pattern.size()) ++i;
    } else if (ch == '[') {
      inrange = true;
    } else if (ch == ']') {
      inrange = false;
    } else if (ch == '*' && !inrange) {
      break;
    }
  }
  c.chunk = pattern.substr(0, i);
  c.rest = pattern.substr(i);
  return c;
}

// One character of a class, escapes resolved.
bool getEsc(std::string_view& chunk, char32_t& r) {
  // A bare '-' or ']' cannot start a class member.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  base::DecodedRune d = base::DecodeRune(chunk);
  // A RuneError that consumed only one byte marks undecodable input.
  bool ok = !(d.rune == base::RuneError && d.size == 1);
  r = d.rune;
  chunk.remove_prefix(d.size);
  // This fails when the member uses up the chunk, because a class still needs its closing ']'. r
  // is set even in that case.
  return ok && !chunk.empty();
}

enum class ChunkResult { Match, NoMatch, Bad };

// Matches chunk at the start of s; on a match s holds the rest. After a
// mismatch the chunk is still read to the end so a malformed one is reported.
ChunkResult matchChunk(std::string_view chunk, std::string_view& s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Once s runs out, the rest of the chunk must still be read for syntax, so this only marks
    // failure and does not return.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          // The name's character is consumed before the class is read. When the chunk has already
          // failed, r stays 0 and the class is only parsed.
          base::DecodedRune d = base::DecodeRune(s);
          r = d.rune;
          s.remove_prefix(d.size);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          // ']' closes the class only after at least one member has been read. In "[]" it reaches
          // getEsc instead and the chunk is Bad.
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo = 0, hi = 0;
          if (!getEsc(chunk, lo)) return ChunkResult::Bad;
          hi = lo;
          // Indexing is possible here because getEsc succeeds only when characters remain after
          // the member.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!getEsc(chunk, hi)) return ChunkResult::Bad;
          }
          if (lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // For "[^a]" against 'a', match and negated are both true, so the chunk fails.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // '?' never matches '/'. It still consumes one whole decoded character.
          if (s[0] == '/') failed = true;
          s.remove_prefix(base::DecodeRune(s).size);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return ChunkResult::Bad;
        [[fallthrough]];
      default:
        if (!failed) {
          // Literal characters and escaped ones are compared byte by byte.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  return failed ? ChunkResult::NoMatch : ChunkResult::Match;
}

}  // namespace

base::Result<bool> PathMatch(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    // A trailing star with nothing after it matches the rest of the name only if the rest holds no
    // '/'.
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view t = name;
    ChunkResult res = matchChunk(c.chunk, t);
    // A match counts if it uses up the name or if more pattern follows. A last chunk that leaves
    // text over falls through to the star retry.
    if (res == ChunkResult::Match && (t.empty() || !pattern.empty())) {
      name = t;
      continue;
    }
    if (res == ChunkResult::Bad) return base::Fail(ErrBadPattern);
    bool advanced = false;
    if (c.star) {
      // For "*.c" against "a.b.c", the chunk ".c" is tried at ".b.c", then "b.c", then ".c", which
      // matches and leaves nothing.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view t2 = name.substr(i + 1);
        ChunkResult r2 = matchChunk(c.chunk, t2);
        if (r2 == ChunkResult::Match) {
          // A last chunk must end the name, so a match that leaves text keeps the scan going.
          if (pattern.empty() && !t2.empty()) continue;
          name = t2;
          advanced = true;
          break;
        }
        if (r2 == ChunkResult::Bad) return base::Fail(ErrBadPattern);
      }
    }
    if (advanced) continue;
    // The unmatched tail is still parsed against empty text, so a malformed pattern reports
    // ErrBadPattern instead of false.
    while (!pattern.empty()) {
      Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      std::string_view empty;
      if (matchChunk(rest.chunk, empty) == ChunkResult::Bad) return base::Fail(ErrBadPattern);
    }
    return false;
  }
  // The whole pattern has been used; it matches only if the name has been used too.
  return name.empty();
}

// The match result is discarded here; only an ErrBadPattern failure makes this false.
bool ValidPathGlob(std::string_view pattern) { return PathMatch(pattern, "").has_value(); }

}  // namespace tarnwick::config
