#include "base/io.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/task.h"

namespace tarnwick::base {
namespace {

// Hands out its text in fixed steps and returns the last bytes together with
// EOF, as many real readers do; callers must keep those bytes.
class ChunkyReader : public Reader {
 public:
  ChunkyReader(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  IOResult Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), step_, s_.size() - pos_});
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return {n, pos_ == s_.size() ? ErrEOF : Error{}};
  }

 private:
  std::string s_;
  size_t step_, pos_ = 0;
};

class FailingReader : public ReadCloser {
 public:
  IOResult Read(std::span<char>) override { return {0, Error::New("disk on fire")}; }
  Status Close() override { return {}; }
};

TEST(IO, ReadAllKeepsBytesReturnedWithEOF) {
  std::string big(100000, 'x');
  big[99999] = 'y';
  for (size_t step : {1u, 7u, 4096u, 200000u}) {
    ChunkyReader r(big, step);
    auto got = ReadAll(r);
    ASSERT_TRUE(got) << step;
    EXPECT_EQ(*got, big) << step;
  }
  FailingReader bad;
  EXPECT_EQ(ReadAll(bad).error().Message(), "disk on fire");
}

TEST(IO, ReadFullReportsShortReads) {
  struct Case {
    std::string data;
    size_t want;
    size_t n;
    const Error* err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"abcdef", 4, 4, nullptr},
           {"abcdef", 6, 6, nullptr},
           {"abc", 6, 3, &ErrUnexpectedEOF},
           {"", 6, 0, &ErrEOF},
       }) {
    ChunkyReader r(c.data, 2);
    std::string buf(c.want, '\0');
    IOResult res = ReadFull(r, buf);
    EXPECT_EQ(res.n, c.n) << c.data;
    if (c.err) EXPECT_TRUE(Is(res.err, *c.err)) << c.data << ": " << res.err.Message();
    else EXPECT_FALSE(res.err) << c.data;
  }
}

TEST(IO, LimitAndMultiReaders) {
  auto limited = LimitReader(NewStringReader("hello world"), 5);
  EXPECT_EQ(*ReadAll(*limited), "hello");

  std::vector<ReadCloserPtr> parts;
  parts.push_back(NewStringReader("ab"));
  parts.push_back(NewStringReader(""));
  parts.push_back(NewStringReader("cd"));
  auto multi = MultiReader(std::move(parts));
  EXPECT_EQ(*ReadAll(*multi), "abcd");

  std::vector<ReadCloserPtr> failing;
  failing.push_back(NewStringReader("ok"));
  failing.push_back(std::make_unique<FailingReader>());
  auto m2 = MultiReader(std::move(failing));
  EXPECT_FALSE(ReadAll(*m2));
}

TEST(IO, StringReaderSeeks) {
  auto r = NewStringReader("0123456789");
  auto* s = dynamic_cast<Seeker*>(r.get());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s->Seek(-3, Whence::End), 7);
  EXPECT_EQ(*ReadAll(*r), "789");
  EXPECT_FALSE(s->Seek(-1, Whence::Start));
}

TEST(Pipe, StreamsBetweenThreadsAndPassesErrors) {
  auto [r, w] = Pipe();
  std::string payload(300000, 'p');
  TaskGroup g;
  g.Go([&, w = w.get()](const Context&) {
    for (size_t i = 0; i < payload.size(); i += 1000) w->Write(std::string_view(payload).substr(i, 1000));
    w->CloseWithError(Error::New("upstream reset"));
  });
  std::string got;
  char buf[777];
  Error err;
  for (;;) {
    IOResult res = r->Read(buf);
    got.append(buf, res.n);
    if (res.err) {
      err = res.err;
      break;
    }
  }
  g.Wait();
  EXPECT_EQ(got, payload);
  EXPECT_EQ(err.Message(), "upstream reset");
}

TEST(Pipe, ClosingReaderFailsPendingWrite) {
  auto [r, w] = Pipe();
  TaskGroup g;
  IOResult wres;
  g.Go([&, w = w.get()](const Context&) { wres = w->Write("never read"); });
  // The write is blocked until someone reads; closing the read side ends it.
  r->Close();
  g.Wait();
  EXPECT_TRUE(Is(wres.err, ErrClosedPipe));
  w->Close();
  IOResult after = w->Write("x");
  EXPECT_TRUE(Is(after.err, ErrClosedPipe));
}

TEST(IO, CopyCountsBytes) {
  auto r = NewStringReader(std::string(100000, 'c'));
  StringWriter w;
  auto n = Copy(w, *r);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100000);
  EXPECT_EQ(w.buf.size(), 100000u);
}

}  // namespace
}  // namespace tarnwick::base
