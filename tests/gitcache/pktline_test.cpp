/*
 * Checks the pkt-line reader one line at a time. Each table case feeds a single framing through a
 * string reader and compares either the kind and payload of the first line read or the exact error
 * message. A second test confirms that a read stops at the end of its line and leaves the rest of
 * the stream in place.
 */
#include "gitcache/pktline.h"

#include <gtest/gtest.h>

namespace tarnwick::gitcache {
namespace {

TEST(PktReader, ReadsEachFramingAsItsKind) {
  struct Case {
    std::string name;
    std::string input;
    pktKind kind;
    std::string payload;
    std::string err;  // empty: success
  };
  const std::string maxPayload(65516, 'x');
  // In the first case 000a is 10, counting the four length digits and the six bytes of hello plus
  // newline. The reader drops one trailing newline, so the 000b case keeps its second one. The
  // largest length, fff0, is 65520, leaving 65516 payload bytes; fff1 is refused.
  const std::vector<Case> cases = {
      {"data", "000ahello\n", pktKind::pktData, "hello", ""},
      {"no newline", "0009hello", pktKind::pktData, "hello", ""},
      {"two newlines keep one", "000bhello\n\n", pktKind::pktData, "hello\n", ""},
      {"empty 0004", "0004", pktKind::pktData, "", ""},
      {"empty 0005 newline", "0005\n", pktKind::pktData, "", ""},
      {"flush", "0000", pktKind::pktFlush, "", ""},
      {"delim", "0001", pktKind::pktDelim, "", ""},
      {"response end", "0002", pktKind::pktResponseEnd, "", ""},
      {"upper-case digits", "000Ahello\n", pktKind::pktData, "hello", ""},
      {"largest", "fff0" + maxPayload, pktKind::pktData, maxPayload, ""},
      {"length 3", "0003", pktKind::pktData, "", "invalid pkt-line length 3"},
      {"one past the largest", "fff1", pktKind::pktData, "", "invalid pkt-line length 65521"},
      {"not hex", "00zz", pktKind::pktData, "", "invalid pkt-line length \"00zz\""},
      {"not printable", std::string("\x01" "abc", 4), pktKind::pktData, "", "invalid pkt-line length \"\\x01abc\""},
      {"end in the length", "00", pktKind::pktData, "", "unexpected EOF"},
      {"no input", "", pktKind::pktData, "", "EOF"},
      {"end in the payload", "000ahel", pktKind::pktData, "", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = base::NewStringReader(c.input);
    pktReader pr(*r);
    auto line = pr.next();
    // An error case checks only the message; its kind and payload fields are never compared.
    if (!c.err.empty()) {
      ASSERT_FALSE(line) << c.name;
      EXPECT_EQ(line.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(line) << c.name << ": " << line.error().Message();
    EXPECT_EQ(line->kind, c.kind) << c.name;
    EXPECT_EQ(line->payload, c.payload) << c.name;
  }
}

TEST(PktReader, ConsumesOneLineAndNoMore) {
  // The first line takes 9 bytes (0009, want and a newline) and the flush takes four more, leaving
  // exactly the six bytes 0006ab for the direct read below.
  auto r = base::NewStringReader("0009want\n00000006ab");
  pktReader pr(*r);
  EXPECT_EQ(pr.next()->payload, "want");
  EXPECT_EQ(pr.next()->kind, pktKind::pktFlush);
  // The rest is left in the reader for whoever reads next.
  char rest[6];
  ASSERT_FALSE(base::ReadFull(*r, rest).err);
  EXPECT_EQ(std::string(rest, 6), "0006ab");
}

}  // namespace
}  // namespace tarnwick::gitcache
