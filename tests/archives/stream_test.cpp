// The bounded stream: budgets at and one past their limits, Skip and
// Recover on zip, the package layers, cancellation and closing.
#include "archives/stream.h"

#include <gtest/gtest.h>

#include "base/fs_errors.h"
#include "builders.h"
#include "rss.h"

namespace tarnwick::archives {
namespace {

using namespace testing;

// Background context for opens that no test cancels; the cancellation test derives its own
// cancelable context from it.
base::Context bg() { return base::Context::Background(); }

// Lists entry paths by calling Next until it fails. A clean end also arrives as a failure
// (ErrEOF), so the loop exits only there and hands that last error out through err when err is
// given.
std::vector<std::string> drain(Stream& s, base::Error* err = nullptr) {
  std::vector<std::string> out;
  StreamEntry e;
  for (;;) {
    auto st = s.Next(e);
    if (!st) {
      if (err) *err = st.error();
      return out;
    }
    out.push_back(e.Path);
  }
}

// Reads the current entry to its end. A read error records a test failure and yields an empty
// string, so the caller's comparison fails too.
std::string readEntry(Stream& s) {
  auto all = base::ReadAll(s);
  EXPECT_TRUE(all.has_value()) << all.error().Message();
  return all ? *all : "";
}

TEST(Stream, Limits) {
  // The options are positional. The cases below show the first bounds input bytes, the second one
  // entry's bytes, the third all expanded bytes and the fourth the entry count; a negative value
  // is refused at open.
  auto neg = OpenStreamBytesContext(bg(), "a.tar", Tar({}), {0, -1, 0, 0});
  EXPECT_EQ(neg.error().Message(), "stream limits must not be negative");
  std::string tar = Tar({{"a", "x"}});
  const int64_t n = int64_t(tar.size());
  // From bytes the size is known up front, so a limit of exactly n opens and n - 1 is refused
  // before any entry is listed.
  EXPECT_TRUE(OpenStreamBytesContext(bg(), "a.tar", tar, {n, 0, 0, 0}).has_value());
  auto over = OpenStreamBytesContext(bg(), "a.tar", tar, {n - 1, 0, 0, 0});
  EXPECT_TRUE(over.error().SameAs(ErrInputTooLarge));

  // From a reader the extra byte is found while reading.
  for (int64_t limit : {n, n - 1}) {
    // A reader's length is not known at open, so both limits open. At n the listing ends in
    // ErrEOF; at n - 1 it ends in ErrInputTooLarge once the byte past the limit arrives.
    auto r = base::NewStringReader(tar);
    auto s = OpenStreamContext(bg(), "a.tar", *r, {limit, 0, 0, 0});
    ASSERT_TRUE(s.has_value());
    base::Error err;
    auto got = drain(**s, &err);
    if (limit == n) {
      EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();
    } else {
      EXPECT_TRUE(err.SameAs(ErrInputTooLarge)) << err.Message();
    }
  }
}

TEST(Stream, EntryBudgets) {
  std::string tar = Tar({{"a", "1"}, {"b", "22"}, {"c", "333"}});
  {
    // With a count limit of 2, the third Next fills e with "c" before refusing it, and later calls
    // repeat the same refusal.
    auto s = OpenStreamBytesContext(bg(), "t.tar", tar, {0, 0, 0, 2});
    StreamEntry e;
    ASSERT_TRUE((*s)->Next(e));
    ASSERT_TRUE((*s)->Next(e));
    auto third = (*s)->Next(e);
    ASSERT_FALSE(third);
    EXPECT_EQ(e.Path, "c");
    EXPECT_EQ(third.error().Message(), "archive entry count exceeds limit: exceeds 2");
    EXPECT_TRUE(base::Is(third.error(), ErrTooManyEntries));
    EXPECT_TRUE((*s)->Next(e).error().SameAs(third.error()));
  }
  struct Case {
    std::string name;
    StreamOptions o;
    std::string want;  // error text at "b", or empty
  };
  for (const Case& c : std::initializer_list<Case>{
           {"entry at budget", {0, 2, 0, 0}, ""},
           {"entry over budget", {0, 1, 0, 0}, "archive entry exceeds size limit: b exceeds 1 bytes"},
           {"expanded at budget", {0, 0, 6, 0}, ""},
           {"expanded over budget", {0, 0, 2, 0},
            "decompressed content exceeds size limit: b exceeds remaining budget of 1 bytes"},
       }) {
    StreamOptions o = c.o;
    // Overrides the second field: c, the largest entry, is 3 bytes, so a cap of 3 sits exactly at
    // budget.
    if (c.name == "entry at budget") o.MaxEntryBytes = 3;
    auto s = OpenStreamBytesContext(bg(), "t.tar", tar, o);
    base::Error err;
    // Over budget the listing stops at b. With a per-entry cap of 1, b's 2 bytes fail; with 2
    // expanded bytes, a spends 1 and leaves only 1 for b.
    auto got = drain(**s, &err);
    if (c.want.empty()) {
      EXPECT_EQ(got.size(), 3u) << c.name;
    } else {
      EXPECT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(err.Message(), c.want) << c.name;
    }
  }
}

TEST(Stream, SkipAndRecoverOnZip) {
  std::string zip = Zip({{"a", "1"}, {"big", std::string(100, 'b')}, {"c", "3"}});
  // A refused entry can be passed over, and it still counts.
  {
    // A per-entry cap of 10 refuses the 100-byte member; Skip moves past it and c still reads.
    auto s = OpenStreamBytesContext(bg(), "z.zip", zip, {0, 10, 0, 0});
    StreamEntry e;
    ASSERT_TRUE((*s)->Next(e));
    auto big = (*s)->Next(e);
    ASSERT_FALSE(big);
    EXPECT_TRUE(base::Is(big.error(), ErrEntryTooLarge));
    EXPECT_TRUE((*s)->Skip());
    ASSERT_TRUE((*s)->Next(e));
    EXPECT_EQ(e.Path, "c");
    EXPECT_EQ(readEntry(**s), "3");
  }
  // The directory is counted before anything is read.
  EXPECT_TRUE(base::Is(OpenStreamBytesContext(bg(), "z.zip", zip, {0, 0, 0, 2}).error(), ErrTooManyEntries));
  // An accepted, unread entry gives its reservation back.
  {
    // The expanded budget is exactly 100. Next on a reserves its 1 byte and Skip returns it, so
    // big's 100 bytes fit; had a's byte stayed spent, 1 + 100 would overflow.
    auto s = OpenStreamBytesContext(bg(), "z.zip", zip, {0, 0, 100, 0});
    StreamEntry e;
    ASSERT_TRUE((*s)->Next(e));
    ASSERT_TRUE((*s)->Skip());
    ASSERT_TRUE((*s)->Next(e)) << "the 100-byte entry fits once a's byte is returned";
    char c;
    // One byte has already been read, so Skip is refused with ErrUnsupported.
    ASSERT_EQ((*s)->Read({&c, 1}).n, 1u);
    EXPECT_TRUE((*s)->Skip().error().SameAs(base::ErrUnsupported));
  }
  // Skip on a tar is not possible.
  {
    std::string tar = Tar({{"a", "1"}, {"big", std::string(100, 'b')}});
    auto s = OpenStreamBytesContext(bg(), "t.tar", tar, {0, 10, 0, 0});
    // drain stops at the refusal of big, and the tar stream cannot pass over it.
    drain(**s);
    auto skip = (*s)->Skip();
    EXPECT_TRUE(skip.error().SameAs(base::ErrUnsupported)) << skip.error().Message();
  }
  // A damaged member can be recovered from; a budget refusal cannot.
  ZipMember bad{"bad", "content"};
  // The declared checksum does not match "content", so the failure shows only when the member is
  // read to its end.
  bad.declaredCRC = 7;
  std::string damaged = Zip({bad, {"good", "fine"}});
  {
    auto s = OpenStreamBytesContext(bg(), "d.zip", damaged, {});
    StreamEntry e;
    // Recover with nothing to recover from is refused.
    EXPECT_TRUE((*s)->Recover().error().SameAs(base::ErrUnsupported));
    ASSERT_TRUE((*s)->Next(e));
    auto all = base::ReadAll(**s);
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().Message(), "zip: checksum error");
    // After the checksum error, Recover lets the next Next go on to "good".
    ASSERT_TRUE((*s)->Recover());
    ASSERT_TRUE((*s)->Next(e));
    EXPECT_EQ(e.Path, "good");
    EXPECT_EQ(readEntry(**s), "fine");
  }
  {
    auto s = OpenStreamBytesContext(bg(), "z.zip", zip, {0, 10, 0, 0});
    drain(**s);
    // The stream stopped at a budget refusal, so Recover hands back that refusal.
    EXPECT_TRUE(base::Is((*s)->Recover().error(), ErrEntryTooLarge));
  }
}

// A damaged zip member fails whoever reads it and nothing else, as it does
// through the in-memory reader: a listing, which reads no member, sees
// every entry, and an entry read halfway is left without its checksum.
TEST(Stream, DamagedZipMemberFailsOnlyItsReader) {
  std::vector<ZipMember> members;
  // 23 members of 3000 bytes each, each filled with its own letter; member 8 carries a wrong
  // checksum.
  for (int i = 0; i < 23; i++) members.push_back({"m" + std::to_string(i), std::string(3000, char('a' + i))});
  members[8].declaredCRC = 7;
  std::string zip = Zip(members);
  std::vector<std::string> all;
  for (const ZipMember& m : members) all.push_back(m.name);
  {
    auto s = OpenStreamBytesContext(bg(), "d.zip", zip, {});
    base::Error end;
    // No member is read, so the damaged one goes unnoticed and the listing ends cleanly.
    EXPECT_EQ(drain(**s, &end), all);
    EXPECT_TRUE(base::Is(end, base::ErrEOF)) << end.Message();
  }
  {
    auto s = OpenStreamBytesContext(bg(), "d.zip", zip, {});
    StreamEntry e;
    std::vector<std::string> seen;
    while ((*s)->Next(e)) {
      seen.push_back(e.Path);
      char part[100];
      // Only the first 100 bytes of each member are read, so m8's checksum is never checked and
      // every entry is seen.
      ASSERT_EQ(base::ReadFull(**s, part).n, sizeof part) << e.Path;
    }
    EXPECT_EQ(seen, all);
  }
}

TEST(Stream, CompressedContentIsOneEntryOfUnknownSize) {
  std::string gz = Gzip("decompressed text");  // 17 bytes
  {
    auto s = OpenStreamBytesContext(bg(), "notes.gz", gz, {});
    StreamEntry e;
    ASSERT_TRUE((*s)->Next(e));
    EXPECT_EQ(e.Path, "content");
    // The uncompressed size is not known before reading, so Size is -1 and the budgets apply while
    // reading.
    EXPECT_EQ(e.Size, -1);
    EXPECT_EQ(readEntry(**s), "decompressed text");
    EXPECT_TRUE(base::Is((*s)->Next(e).error(), base::ErrEOF));
  }
  struct Case {
    StreamOptions o;
    std::string want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{0, 17, 0, 0}, ""},
           {{0, 16, 0, 0}, "archive entry exceeds size limit: content exceeds 16 bytes"},
           {{0, 0, 17, 0}, ""},
           {{0, 0, 16, 0}, "decompressed content exceeds size limit: content exceeds 16 expanded bytes"},
       }) {
    // Each budget is tried at 17, the text's length, and at 16. Next succeeds in every case, and
    // the 17th byte trips the limit during ReadAll.
    auto s = OpenStreamBytesContext(bg(), "notes.gz", gz, c.o);
    StreamEntry e;
    ASSERT_TRUE((*s)->Next(e));
    auto all = base::ReadAll(**s);
    if (c.want.empty()) {
      EXPECT_TRUE(all.has_value());
    } else {
      ASSERT_FALSE(all.has_value());
      EXPECT_EQ(all.error().Message(), c.want);
    }
  }
  // A gzip holding a tar lists the tar.
  std::string tgz = Gzip(Tar({{"in/a", "1"}}));
  // Despite the .gz name the content is a tar, so its entries are listed instead of one "content"
  // entry.
  auto s = OpenStreamBytesContext(bg(), "x.gz", tgz, {});
  EXPECT_EQ(drain(**s), (std::vector<std::string>{"in/a"}));
}

TEST(Stream, PackageLayers) {
  std::string inner = Gzip(Tar({{"lib/a", "1"}, {"lib/b", "2"}}));
  struct Case {
    std::string name, file, data;
    std::vector<std::string> want;
    std::string err;
  };
  // An upper-case hex checksum marks the layered package. The lower-case case below is listed as a
  // plain tar of its four members.
  std::string checksum(64, 'F');
  std::string info = Zstd(Tar({{"info/index.json", "{}"}}));
  std::string pkg = Zstd(Tar({{"site/x.py", "x"}}));
  for (const Case& c : std::initializer_list<Case>{
           {"hex", "p.tar", Tar({{"VERSION", "3"}, {"CHECKSUM", checksum}, {"metadata.config", "m"}, {"contents.tar.gz", inner}}),
            {"lib/a", "lib/b"}, ""},
           {"hex lower-case checksum", "p.tar",
            Tar({{"VERSION", "3"}, {"CHECKSUM", std::string(64, 'f')}, {"metadata.config", "m"}, {"contents.tar.gz", inner}}),
            {"VERSION", "CHECKSUM", "metadata.config", "contents.tar.gz"}, ""},
           {"gem", "p.gem", Tar({{"metadata.gz", "m"}, {"data.tar.gz", inner}}), {"lib/a", "lib/b"}, ""},
           {"gem without data", "p.gem", Tar({{"metadata.gz", "m"}}), {}, "data.tar.gz not found in gem"},
           {"conda", "p.conda", Zip({{"info-p.tar.zst", info, false}, {"pkg-p.tar.zst", pkg, false}}),
            {"info/index.json", "site/x.py"}, ""},
           {"conda without members", "p.conda", Zip({{"info.tar.zst", info}}), {},
            "no pkg-*.tar.zst or info-*.tar.zst member in conda package"},
       }) {
    // Each case lists either the inner payload's entries or, when the layout is not recognised,
    // the outer entries. A missing payload member ends the listing with that case's error.
    auto s = OpenStreamBytesContext(bg(), c.file, c.data, {});
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Message();
    base::Error err;
    EXPECT_EQ(drain(**s, &err), c.want) << c.name;
    if (c.err.empty()) {
      EXPECT_TRUE(base::Is(err, base::ErrEOF)) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.err) << c.name;
    }
  }
}

TEST(Stream, UnknownFormatClosingAndCancellation) {
  // Neither the name x.bin nor the plain text identifies a format, so open fails with
  // ErrUnsupported.
  auto unknown = OpenStreamBytesContext(bg(), "x.bin", "plain words", {});
  EXPECT_TRUE(base::Is(unknown.error(), base::ErrUnsupported));
  EXPECT_EQ(unknown.error().Message(), "unsupported operation: archive format: x.bin");

  std::string small = Tar({{"a", "1"}});
  auto s = OpenStreamBytesContext(bg(), "t.tar", small, {});
  // Close can be repeated; after it, Next reports the stream closed.
  EXPECT_TRUE((*s)->Close());
  EXPECT_TRUE((*s)->Close());
  StreamEntry e;
  EXPECT_EQ((*s)->Next(e).error().Message(), "file already closed");

  auto [ctx, cancel] = base::WithCancel(bg());
  // Entry a is 100000 bytes, so reading is still mid-entry when cancel runs.
  std::string big = Tar({{"a", std::string(100000, 'a')}, {"b", "b"}});
  auto c = OpenStreamBytesContext(ctx, "t.tar", big, {});
  ASSERT_TRUE((*c)->Next(e));
  char buf[10];
  ASSERT_EQ((*c)->Read(buf).n, 10u);
  // Canceling between reads makes the next Read and Next fail with ErrCanceled, and a new open
  // with the canceled context fails at once.
  cancel();
  EXPECT_TRUE((*c)->Read(buf).err.SameAs(base::ErrCanceled));
  EXPECT_TRUE((*c)->Next(e).error().SameAs(base::ErrCanceled));
  EXPECT_TRUE(OpenStreamBytesContext(ctx, "t.tar", big, {}).error().SameAs(base::ErrCanceled));
}

TEST(Stream, GzipBombWithSmallBudgetsStaysSmall) {
  // 256 MiB of zeros, compressed; the tgz wraps them in a tar header for one entry, "zeros", of
  // that size.
  const int64_t size = 256 << 20;
  std::string tgz = GzipZeros(size, TarHeaderBlock("zeros", size));
  std::string text = GzipZeros(size);
  // The peak is reset after the bombs are built, so only what the streams hold counts, and before
  // is the baseline.
  ResetPeakRSS();
  long before = RSSKiB();
  for (const auto& [name, data] : {std::pair{"bomb.tgz", tgz}, std::pair{"bomb.gz", text}}) {
    auto r = base::NewStringReader(data);
    // A per-entry cap of 1 MiB and an expanded cap of 4 MiB, far below 256 MiB.
    auto s = OpenStreamContext(bg(), name, *r, {0, 1 << 20, 4 << 20, 0});
    ASSERT_TRUE(s.has_value());
    base::Error err;
    StreamEntry e;
    auto st = (*s)->Next(e);
    // The refusal may come from Next, when a header declares the size, or from ReadAll, when the
    // size shows only while inflating.
    if (st) err = base::ReadAll(**s).error(); else err = st.error();
    EXPECT_TRUE(base::Is(err, ErrEntryTooLarge)) << name << ": " << err.Message();
  }
  // Peak growth must stay within 16 MiB (16 * 1024 KiB), so neither bomb is inflated into memory.
  EXPECT_LE(PeakRSSKiB() - before, 16 * 1024);
}

}  // namespace
}  // namespace tarnwick::archives
