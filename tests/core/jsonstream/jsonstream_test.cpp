/*
 * Tests CopyObject, which reads one top-level JSON object from a Decoder, writes it compactly to a
 * Writer and calls a MemberFunc for each member so the caller can keep, drop, replace or descend
 * into its value. Outside member values white space goes and keys are re-encoded, while values
 * untouched by the MemberFunc pass through as written. A member returned without touching its
 * value is copied; Raw reads the value and drops the member unless Write then supplies a
 * replacement; Object recurses with another MemberFunc. Inputs are cut into small reads to check
 * that copying streams and reads no further than needed.
 */
#include "core/jsonstream/jsonstream.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scripted_reader.h"

namespace tarnwick::jsonstream {
namespace {

using testing::ScriptedReader;

struct Outcome {
  std::string out;
  std::string err;  // empty on success
};

// Runs one copy with the input cut into chunks, so that every token and
// value is also read across window refills.
Outcome copy(std::string_view in, const MemberFunc& fn, size_t chunk = 1 << 20) {
  // Chunks splits the input into reads of chunk bytes; the default is large enough that each test
  // input arrives in a single read.
  ScriptedReader r(ScriptedReader::Chunks(in, chunk));
  Decoder dec(r);
  base::StringWriter w;
  auto st = CopyObject(dec, w, fn);
  // The output is returned on failure too, so a test can see what had been written before the
  // error.
  return {w.buf, st ? "" : st.error().Message()};
}

// Leaves every member untouched, so each is copied as read.
base::Status keep(Member&) { return base::Ok(); }

TEST(CopyObject, CopiesCompactlyWithKeysReencoded) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"{}", "{}"},
           {" { } \n", "{}"},
           {" { \"a\" : 1 ,\n \"b\" : [ 1, {\"x\" : \"}\"} ] , \"c\":null}  \r\n",
            R"({"a":1,"b":[ 1, {"x" : "}"} ],"c":null})"},
           // keys are written as the encoder writes them: plain, HTML left alone
           {R"({"\u0061\u003c&>":"\u003c"})", R"({"a<&>":"\u003c"})"},
           {R"({"\"\\\/":-1.5e3})", R"({"\"\\/":-1.5e3})"},
           {R"({"a":{"b":{"c":[]}},"d":true})", R"({"a":{"b":{"c":[]}},"d":true})"},
       }) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      // Example: with chunk 1 the key "a" of the first nontrivial case arrives over three reads,
      // one per byte.
      Outcome o = copy(c.in, keep, chunk);
      EXPECT_EQ(o.err, "") << c.in << " chunk " << chunk;
      EXPECT_EQ(o.out, c.out) << c.in << " chunk " << chunk;
    }
  }
}

TEST(CopyObject, RefusesWhatIsNotOneObject) {
  struct Case {
    std::string_view in, err;
  };
  // Empty input gives a bare "EOF", while input cut off inside the object gives "unexpected EOF".
  // Errors found inside a value count their offset from the start of that value: in {"a":[1,]} the
  // ']' is reported at offset 3 of "[1,]".
  for (const Case& c : std::initializer_list<Case>{
           {"null", "JSON value is not an object"},
           {"[1]", "JSON value is not an object"},
           {R"("x")", "JSON value is not an object"},
           {"12", "JSON value is not an object"},
           {"", "EOF"},
           {"{} {}", "unexpected data after the top-level object"},
           {"{}1", "unexpected data after the top-level object"},
           {R"({"a":1})", ""},
           {R"({"a":1)", "unexpected EOF"},
           {R"({"a":"x)", "unexpected EOF"},
           {R"({"a":1,})", "json: invalid character '}' looking for beginning of object key string at offset 7"},
           {R"({"a" 1})", "json: invalid character '1' after object key at offset 5"},
           {R"({"a":1 "b":2})", "json: invalid character '\"' after object key:value pair at offset 7"},
           {R"({"a":tru})", "json: unexpected end of input"},
           {R"({"a":01})", "json: invalid character '1' after top-level value at offset 1"},
           {R"({"a":[1,]})", "json: invalid character ']' looking for beginning of value at offset 3"},
           {R"({1:2})", "json: invalid character '1' looking for beginning of object key string at offset 1"},
           {"{} }", "json: invalid character '}' looking for beginning of value at offset 3"},
       }) {
    // Two-byte reads make every refusal also happen across a refill.
    Outcome o = copy(c.in, keep, 2);
    EXPECT_EQ(o.err, c.err) << c.in;
  }
}

TEST(CopyObject, PassesOnReadAndWriteErrors) {
  const base::Error boom = base::Error::New("connection reset");
  // The second read returns "1" together with the error; CopyObject must return that same error
  // object, not wrap it or treat the data as complete.
  ScriptedReader r({{R"({"a":)", {}}, {"1", boom}});
  Decoder dec(r);
  base::StringWriter w;
  auto st = CopyObject(dec, w, keep);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(boom));

  // The writer accepts 6 bytes in all and then fails the first write that does not fit, so copying
  // the 13-byte object must stop with "disk full".
  struct FailingWriter : base::Writer {
    size_t left = 6;
    base::IOResult Write(std::string_view d) override {
      if (d.size() > left) return {0, base::Error::New("disk full")};
      left -= d.size();
      return {d.size(), {}};
    }
  } fw;
  ScriptedReader r2(ScriptedReader::Chunks(R"({"a":1,"b":2})", 4));
  Decoder dec2(r2);
  st = CopyObject(dec2, fw, keep);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
}

TEST(CopyObject, DropsAndReplacesMembersWithCommasInPlace) {
  std::string_view in = R"({"a":1,"b":2,"c":3})";
  struct Case {
    std::string_view drop, replace, out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a", "", R"({"b":2,"c":3})"},
           {"b", "", R"({"a":1,"c":3})"},
           {"c", "", R"({"a":1,"b":2})"},
           {"", "a", R"({"a":[0],"b":2,"c":3})"},
           {"b", "c", R"({"a":1,"c":[0]})"},
       }) {
    // Raw followed by Ok drops the member and its comma; Raw followed by Write puts "[0]" in its
    // place. Dropping the first, middle or last member checks that no stray or missing comma is
    // left in any position, e.g. dropping "a" gives {"b":2,"c":3}.
    Outcome o = copy(in, [&](Member& m) -> base::Status {
      if (m.Key == c.drop) return m.Raw() ? base::Ok() : base::Fail("raw");
      if (m.Key == c.replace) {
        if (auto raw = m.Raw(); !raw) return base::Fail(raw.error());
        return m.Write("[0]");
      }
      return base::Ok();
    });
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.out, c.out) << c.drop << c.replace;
  }
  // everything dropped
  Outcome o = copy(in, [](Member& m) { return m.Raw() ? base::Ok() : base::Fail("raw"); });
  EXPECT_EQ(o.out, "{}");
}

TEST(CopyObject, DescendsIntoNestedObjects) {
  // a table of entries where some are withheld, as a channel index filter does
  std::string_view in =
      R"({"info":{"x":1},"packages":{"a-1.tar.bz2":{"t":1},"b-2.tar.bz2":{"t":2} , "c-3.tar.bz2":{"t":3}},)"
      R"("empty":null,"removed":[]})";
  Outcome o = copy(
      in,
      [](Member& m) -> base::Status {
        // The expected output keeps "empty":null as written, so Object accepts a null value; an
        // array is refused, as shown below.
        if (m.Key == "packages" || m.Key == "empty") {
          return m.Object([](Member& e) -> base::Status {
            // The spaces around the comma after the dropped entry vanish too, as the expected
            // output shows.
            if (e.Key == "b-2.tar.bz2") return e.Raw() ? base::Ok() : base::Fail("raw");
            return base::Ok();
          });
        }
        return base::Ok();
      },
      5);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, R"({"info":{"x":1},"packages":{"a-1.tar.bz2":{"t":1},"c-3.tar.bz2":{"t":3}},"empty":null,"removed":[]})");

  // a nested value that is not an object fails after its key was written
  o = copy(in, [](Member& m) -> base::Status { return m.Key == "removed" ? m.Object(keep) : base::Ok(); });
  EXPECT_EQ(o.err, "JSON value is not an object");
  // The key and colon are already written when the error comes, so a caller must discard partial
  // output on failure.
  EXPECT_TRUE(o.out.ends_with(R"(,"removed":)")) << o.out;
}

// Each misuse error goes back to the MemberFunc, which here ignores it and lets the copy go on:
// "a" is kept as read after its early Write is refused, "b" is still replaced by 7 after a second
// Raw fails, and "c" is dropped because Raw was called before Object was refused.
TEST(Member, RefusesMisuse) {
  base::Error writeFirst, rawTwice, objectAfterRaw;
  Outcome o = copy(R"({"a":1,"b":2,"c":3})", [&](Member& m) -> base::Status {
    if (m.Key == "a") {
      auto st = m.Write("5");
      if (!st) writeFirst = st.error();
    } else if (m.Key == "b") {
      (void)m.Raw();
      auto again = m.Raw();
      if (!again) rawTwice = again.error();
      return m.Write("7");
    } else {
      (void)m.Raw();
      auto st = m.Object(keep);
      if (!st) objectAfterRaw = st.error();
    }
    return base::Ok();
  });
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(base::Is(writeFirst, errWriteBeforeRead));
  EXPECT_EQ(writeFirst.Message(), "jsonstream: Write before the member value was read");
  EXPECT_TRUE(base::Is(rawTwice, errValueConsumed));
  EXPECT_EQ(rawTwice.Message(), "jsonstream: member value already consumed");
  EXPECT_TRUE(base::Is(objectAfterRaw, errValueConsumed));
  EXPECT_EQ(o.out, R"({"a":1,"b":7})");
}

TEST(CopyObject, ReadsNoMoreThanTheMemberInHand) {
  // A large table streamed entry by entry: when the first entry is handled,
  // most of the input must still be unread.
  std::string in = R"({"packages":{)";
  // Example: entry 0 is "p0":{"n":0}, and each later entry is preceded by a comma.
  for (int i = 0; i < 20000; ++i) in += (i ? "," : "") + fmt::format(R"("p{}":{{"n":{}}})", i, i);
  in += "}}";
  ScriptedReader r(ScriptedReader::Chunks(in, 1024));
  // The number of 1024-byte reads the whole input takes, counted generously by adding one.
  const int total = static_cast<int>(in.size() / 1024) + 1;
  int readsAtFirst = -1;
  Decoder dec(r);
  base::StringWriter w;
  auto st = CopyObject(dec, w, [&](Member& m) {
    return m.Object([&](Member& e) -> base::Status {
      // Records the read count at the first nested member only; later members leave it alone.
      if (readsAtFirst < 0) readsAtFirst = r.reads;
      return base::Ok();
    });
  });
  ASSERT_TRUE(st) << st.error().Message();
  // The input is already compact, so an untouched copy must reproduce it byte for byte.
  EXPECT_EQ(w.buf, in);
  EXPECT_LT(readsAtFirst, total / 4);
}

}  // namespace
}  // namespace tarnwick::jsonstream
