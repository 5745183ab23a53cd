/*
 * Tests content sniffing: Detect judges data as complete, while DetectPrefix treats it as possibly
 * cut and may answer with the reason "need-more". Both return a five-field Detection, compared
 * whole or by its Kind, Format and Reason. Signature cases probe each magic number and the bytes
 * just beside it, text cases probe strict SVG, HTML and JSON rules and a nesting limit, and Git
 * LFS pointer cases require an exact layout. TextValidator is fed in chunks, and its result must
 * not depend on where the input is split.
 */
#include "archives/magic.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::magic {
namespace {

using namespace std::string_literals;

// Builds a 512-byte ustar header whose checksum is the sum of all bytes with the checksum field
// counted as spaces; here that sum is 2332.
std::string ustarHeader(bool corruptChecksum) {
  std::string h(512, '\0');
  h.replace(0, 5, "a.txt");
  h.replace(100, 7, "0000644");
  h.replace(124, 11, "00000000000");
  h[156] = '0';
  h.replace(257, 6, "ustar\0"s);
  h.replace(263, 2, "00");
  unsigned sum = 0;
  for (size_t i = 0; i < 512; i++) sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  // Off by one, so detection must reject the header as tar.
  if (corruptChecksum) sum++;
  // Leading spaces, octal digits, then a NUL and a space.
  char field[9];
  // The sum fits four octal digits, so 2332 becomes "  4434": two spaces and four digits, the six
  // bytes copied next.
  snprintf(field, sizeof field, "  %04o", sum);
  h.replace(148, 6, field, 6);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}


// Drops the trailing newline below to show that the whole-data check needs the final line
// complete.
const std::string kLFS =
    "version https://git-lfs.github.com/spec/v1\n"
    "oid sha256:4d7a214614ab2935c943f9e0ff69d22eadbb8f32b1258daaa5e2ca24d17e2393\n"
    "size 12345\n";

TEST(Detect, SignaturesAndTheirBoundaries) {
  struct Case {
    std::string name, data, format;
  };
  std::string pe(128, '\0');
  pe.replace(0, 2, "MZ");
  // The 32-bit little-endian field at offset 60 points to the PE signature placed at 64.
  pe[60] = 64;
  pe.replace(64, 4, "PE\0\0"s);
  // The bzip2 case needs a level digit from 1 to 9; the shared CA FE BA BE prefix is told apart as
  // Mach-O or Java class by the bytes after it, and neither matches in the last case.
  for (const Case& c : std::initializer_list<Case>{
           {"zip", "PK\x03\x04"s, "zip"},
           {"zip cut", "PK\x03"s, ""},
           {"gzip", "\x1F\x8B\x08"s, "gzip"},
           {"bzip2 level 9", "BZh9"s, "bzip2"},
           {"bzip2 level 0", "BZh0"s, "text"},
           {"xz", "\xFD" "7zXZ\0"s, "xz"},
           {"fat mach-o", "\xCA\xFE\xBA\xBE\0\0\0\x02"s, "mach-o"},
           {"java class", "\xCA\xFE\xBA\xBE\0\0\0\x34\0\x10"s, "java-class"},
           {"neither", "\xCA\xFE\xBA\xBE\0\0\0\x34\0\0"s, ""},
           {"pe", pe, "pe"},
           {"tar", ustarHeader(false), "tar"},
           {"tar bad checksum", ustarHeader(true), ""},
           {"ar", "!<arch>\nfoo"s, "ar"},
       }) {
    EXPECT_EQ(Detect(c.data).Format, c.format) << c.name;
  }
  Detection gz = DetectPrefix("\x1F\x8B\x08"s);
  // The gzip magic is decisive, so no "need-more" is reported even for three bytes.
  EXPECT_EQ(gz, (Detection{"binary", "application/gzip", "gzip", "", ""}));
}

TEST(Detect, EmptyData) {
  // Empty complete data is plain text; an empty prefix decides nothing yet.
  EXPECT_EQ(Detect(""), (Detection{"text", "text/plain", "text", "", ""}));
  EXPECT_EQ(DetectPrefix(""), (Detection{"unknown", "", "", "", "need-more"}));
}

TEST(Detect, CutPharAsksForMore) {
  // The manifest claims 0x40040 bytes; only a few hundred follow.
  std::string s = "<?php __HALT_COMPILER(); ?>\n"s + "\x40\x00\x04\x00"s;
  s += std::string(40, '\x01') + std::string(480, '\0');
  Detection p = DetectPrefix(s);
  EXPECT_EQ(p.Kind, "binary");
  EXPECT_EQ(p.Reason, "need-more");
  // Without the bytes the manifest claims, Detect does not report phar.
  EXPECT_NE(Detect(s).Format, "phar");
}

TEST(Detect, TextFormats) {
  struct Case {
    std::string data, format;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"<svg xmlns='x'>", "svg"},
           {"<svg>", "svg"},
           {"<?xml version=\"1.0\"?>\n\n  <svg width='1'>", "svg"},
           {"<svg\n>", "text"},
           {"<?xml version=\"1.0\"?><!-- c --><svg >", "xml"},
           {"<!doctype html>\n<html>", "html"},
           {"<BoDy>hi", "html"},
           {"<bodyx>", "text"},
           {"<!-- note", "html"},
           {"{\"a\": [1, 2.5e3, true, null]}", "json"},
           {"{\"a\": 1,}", "text"},
           {"[01]", "text"},
           {"[1] x", "text"},
           {"\"top\"", "text"},
           {"{\"a\": 1", "text"},
       }) {
    EXPECT_EQ(Detect(c.data).Format, c.format) << c.data;
  }
  // An unclosed object fails as complete data but is accepted as a prefix.
  EXPECT_EQ(DetectPrefix("{\"a\": 1").Format, "json");
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  // Nesting of 10000 levels is accepted and 10001 is not.
  EXPECT_EQ(Detect(deep).Format, "json");
  std::string deeper(10001, '[');
  deeper += std::string(10001, ']');
  EXPECT_EQ(Detect(deeper).Format, "text");
}

TEST(Detect, PrefixReasons) {
  // 600 plain bytes still leave room for later content to change the answer.
  Detection ascii = DetectPrefix(std::string(600, 'a'));
  EXPECT_EQ(ascii, (Detection{"text", "text/plain", "text", "utf-8", "need-more"}));
  std::string bin(600, 'a');
  bin[10] = '\0';
  bin[20] = '\xFF';
  // A NUL and an invalid byte make the answer final even before 600 bytes; cut to 100 bytes, the
  // NUL alone is not enough.
  EXPECT_EQ(DetectPrefix(bin), (Detection{"binary", "", "", "", ""}));
  EXPECT_EQ(DetectPrefix(bin.substr(0, 100)).Reason, "need-more");
  // An HTML file holding a NUL keeps its format but is binary.
  EXPECT_EQ(Detect("<html>\0"s), (Detection{"binary", "text/html", "html", "", ""}));
}

TEST(Detect, GitLFSPointer) {
  EXPECT_EQ(Detect(kLFS), (Detection{"text", "text/plain", "git-lfs-pointer", "utf-8", ""}));
  EXPECT_EQ(Detect(kLFS.substr(0, kLFS.size() - 1)).Format, "text");
  // Every prefix of a valid pointer, down to one byte, stays a candidate.
  for (size_t n = 1; n <= kLFS.size(); n++) {
    EXPECT_EQ(DetectPrefix(kLFS.substr(0, n)).Format, "git-lfs-pointer") << n;
  }
  struct Case {
    std::string name, data;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"keys out of order",
            "version https://git-lfs.github.com/spec/v1\nsize 1\noid sha256:" + std::string(64, 'a') + "\n"},
           {"two spaces", "version https://git-lfs.github.com/spec/v1\noid  sha256:" + std::string(64, 'a') + "\nsize 1\n"},
           {"upper-case hex", "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'A') + "\nsize 1\n"},
           {"leading zero", "version https://git-lfs.github.com/spec/v1\noid sha256:" + std::string(64, 'a') + "\nsize 01\n"},
           {"byte-order mark", "\xEF\xBB\xBF" + kLFS},
       }) {
    EXPECT_EQ(Detect(c.data).Format, "text") << c.name;
  }
  // An older version line is accepted in place of the current one.
  EXPECT_EQ(Detect("version http://git-media.io/v/2\noid sha256:" + std::string(64, '0') + "\nsize 0\n").Format,
            "git-lfs-pointer");
}

TEST(TextValidator, Classification) {
  struct Case {
    std::string name, data;
    bool prefix;
    Detection want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"bom alone", "\xEF\xBB\xBF", false, {"text", "", "", "utf-8", ""}},
           {"utf-32le mark", "\xFF\xFE\0\0"s, false, {"text", "", "", "utf-32le", ""}},
           {"cut lead byte", "\xE2", false, {"unknown", "", "", "", "invalid-text"}},
           {"cut lead byte prefix", "\xE2", true, {"text", "", "", "utf-8", ""}},
           {"ff", "\xFF", true, {"unknown", "", "", "", "invalid-text"}},
           {"vertical tab", "a\vb", false, {"binary", "", "", "", ""}},
           {"backspace", "a\bb", false, {"binary", "", "", "", ""}},
           {"escape sequences", "\x1B[1mbold\x1B[0m\r\n\t\f", false, {"text", "", "", "utf-8", ""}},
           {"invalid then NUL", "ab\xFFxyz\0"s, false, {"binary", "", "", "", ""}},
           {"invalid without NUL", "ab\xFFxyz", false, {"unknown", "", "", "", "invalid-text"}},
           {"utf-16 control", "\xFF\xFE" "a\0\x01\0"s, false, {"binary", "", "", "utf-16le", ""}},
           {"utf-16 lone low surrogate", "\xFF\xFE" "a\0\x00\xDC"s, false, {"unknown", "", "", "utf-16le", "invalid-text"}},
           {"utf-16be pair", "\xFE\xFF\xD8\x3D\xDE\x00"s, false, {"text", "", "", "utf-16be", ""}},
           {"utf-32be bad value", "\0\0\xFE\xFF\0\x11\0\0"s, false, {"unknown", "", "", "utf-32be", "invalid-text"}},
           {"multibyte", "h\xC3\xA9llo \xF0\x9F\x98\x80 \xE2\x82\xAC", false, {"text", "", "", "utf-8", ""}},
       }) {
    TextValidator whole;
    whole.Write(c.data);
    // The prefix flag lets a multi-byte sequence cut at the end count as valid UTF-8 instead of
    // invalid text.
    EXPECT_EQ(whole.result(c.prefix), c.want) << c.name;
    // The same answer for every split into two and into single bytes.
    for (size_t cut = 0; cut <= c.data.size(); cut++) {
      TextValidator v;
      v.Write(std::string_view(c.data).substr(0, cut));
      v.Write(std::string_view(c.data).substr(cut));
      EXPECT_EQ(v.result(c.prefix), c.want) << c.name << " split at " << cut;
    }
    TextValidator bytewise;
    for (char ch : c.data) bytewise.Write(std::string_view(&ch, 1));
    EXPECT_EQ(bytewise.result(c.prefix), c.want) << c.name << " byte by byte";
  }
}

}  // namespace
}  // namespace tarnwick::magic
