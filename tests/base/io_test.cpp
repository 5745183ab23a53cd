#include "base/io.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "base/crypto.h"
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
    if (c.err) { EXPECT_TRUE(Is(res.err, *c.err)) << c.data << ": " << res.err.Message(); }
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
  ASSERT_TRUE(g.Go([&, w = w.get()](const Context&) {
    for (size_t i = 0; i < payload.size(); i += 1000) w->Write(std::string_view(payload).substr(i, 1000));
    w->CloseWithError(Error::New("upstream reset"));
  }));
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
  ASSERT_TRUE(g.Go([&, w = w.get()](const Context&) { wres = w->Write("never read"); }));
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

// A stream over the limit fails as too large whatever the read sizes; one
// that fits, exactly at the limit included, comes back whole.
TEST(IO, ReadAllWithLimitNeverTruncates) {
  struct Case { size_t size; int64_t limit; bool fits; };
  for (const Case& c : std::initializer_list<Case>{
           {0, 0, true},
           {1, 0, false},
           {10, 10, true},
           {11, 10, false},
           {5000, 4096, false},
           {4096, 4096, true},
           {100000, 1 << 20, true},
       }) {
    std::string data(c.size, 'd');
    for (size_t step : {1u, 3u, 4096u, 1000000u}) {
      ChunkyReader r(data, step);
      auto got = ReadAll(r, c.limit);
      if (c.fits) {
        ASSERT_TRUE(got) << c.size << "/" << c.limit << " step " << step << ": " << got.error().Message();
        EXPECT_EQ(*got, data) << c.size << "/" << c.limit << " step " << step;
      } else {
        ASSERT_FALSE(got) << c.size << "/" << c.limit << " step " << step;
        EXPECT_TRUE(Is(got.error(), ErrTooLarge)) << got.error().Message();
        EXPECT_EQ(got.error().Message(), "read limit exceeded");
      }
    }
  }
  FailingReader bad;
  EXPECT_EQ(ReadAll(bad, 10).error().Message(), "disk on fire");
}

// A writer that takes at most n bytes in all, then fails or stops short.
class CappedWriter : public Writer {
 public:
  CappedWriter(size_t cap, Error err) : cap_(cap), err_(std::move(err)) {}
  IOResult Write(std::string_view data) override {
    size_t n = std::min(data.size(), cap_ - buf.size());
    buf.append(data.substr(0, n));
    if (n < data.size()) return {n, err_};
    return {n, {}};
  }
  std::string buf;

 private:
  size_t cap_;
  Error err_;
};

// The composition handlers use: the body goes to its destination while
// every digest is computed on the way, with no second pass over it.
TEST(IO, TeeIntoHashersVerifiesWhileStreaming) {
  std::string body(300001, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  Hasher sha256 = Hasher::New(HashAlgorithm::SHA256), sha512 = Hasher::New(HashAlgorithm::SHA512);
  auto digests = MultiWriter({&sha256, &sha512});
  auto tee = TeeReader(NewStringReader(body), *digests);
  StringWriter storage;
  auto n = Copy(storage, *tee);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(tee->Close());
  EXPECT_EQ(storage.buf, body);
  EXPECT_EQ(sha256.Sum(), Digest(HashAlgorithm::SHA256, body));
  EXPECT_EQ(sha512.Sum(), Digest(HashAlgorithm::SHA512, body));
}

TEST(IO, MultiWriterAndTeeStopAtTheFirstFailure) {
  const Error full = Error::New("disk full");
  StringWriter first, last;
  CappedWriter failing(4, full);
  auto w = MultiWriter({&first, &failing, &last});
  IOResult res = w->Write("abcdef");
  EXPECT_TRUE(Is(res.err, full)) << res.err.Message();
  EXPECT_EQ(first.buf, "abcdef");
  EXPECT_EQ(last.buf, "") << "a writer after the failed one got the bytes";

  // A writer that stops short without saying why is a short write.
  CappedWriter quiet(2, Error{});
  auto w2 = MultiWriter({&quiet});
  EXPECT_TRUE(Is(w2->Write("abc").err, ErrShortWrite));

  // A tee whose copy fails reports it as the read's error, with the bytes.
  CappedWriter copy(3, full);
  auto tee = TeeReader(NewStringReader("hello"), copy);
  char buf[16];
  IOResult r = tee->Read(buf);
  EXPECT_EQ(r.n, 5u);
  EXPECT_TRUE(Is(r.err, full)) << r.err.Message();
}

TEST(BufferPool, KeepsOnlyWhatWasNeededSinceTheLastTrim) {
  BufferPool pool(64);
  {
    std::vector<BufferPool::Lease> held;
    for (int i = 0; i < 10; ++i) held.push_back(pool.Get());
  }
  EXPECT_EQ(pool.Trim(), 0u);  // the burst needed all ten
  // Since then at most two are in use at once.
  for (int round = 0; round < 3; ++round) {
    auto x = pool.Get(), y = pool.Get();
  }
  EXPECT_EQ(pool.Trim(), 8 * 64u);  // what stayed unused goes
  EXPECT_EQ(pool.Trim(), 2 * 64u);  // and nothing was needed since
  EXPECT_EQ(pool.Trim(), 0u);
}

TEST(BufferPool, TrimBufferPoolsReachesEveryLivePool) {
  auto burst = [](BufferPool& p, int n) {
    std::vector<BufferPool::Lease> held;
    for (int i = 0; i < n; ++i) held.push_back(p.Get());
  };
  BufferPool a(100), b(1000);
  burst(a, 3);
  burst(b, 2);
  // Other pools of the process (the shared copy buffers) may give back
  // bytes too: only ours are counted on.
  (void)TrimBufferPools();  // sets the low-water marks: both bursts were needed
  EXPECT_GE(TrimBufferPools(), 3 * 100u + 2 * 1000u);
  EXPECT_EQ(a.Trim() + b.Trim(), 0u);
  {
    BufferPool gone(10);
    burst(gone, 1);
  }
  (void)TrimBufferPools();  // a destroyed pool is no longer visited
}

// A pool with a thread cache hands a thread back the buffer it returned
// last, without the shared list; a pool that later lives at the same
// address, with another size, never gets the first pool's buffer.
TEST(BufferPool, ThreadCacheKeepsBuffersApartByPool) {
  // On a thread of its own, whose cache goes with it.
  std::thread([] {
    alignas(BufferPool) unsigned char place[sizeof(BufferPool)];
    auto* small = new (place) BufferPool(16, 256, true);
    char* first = nullptr;
    {
      auto l = small->Get();
      first = l.data();
    }
    EXPECT_EQ(small->Get().data(), first);  // from this thread's cache
    EXPECT_EQ(small->Trim(), 0u);           // the cache is not the pool's list
    small->~BufferPool();
    auto* big = new (place) BufferPool(4096, 256, true);
    {
      auto l = big->Get();
      EXPECT_NE(l.data(), first);
      std::memset(l.data(), 1, 4096);  // a 16-byte buffer here would be overrun
    }
    big->~BufferPool();
  }).join();

  // Another thread does not take this thread's buffer.
  BufferPool shared(32, 256, true);
  char* mine = nullptr;
  {
    auto l = shared.Get();
    mine = l.data();
  }
  char* theirs = nullptr;
  std::thread([&] { theirs = shared.Get().data(); }).join();
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(shared.Get().data(), mine);
}

}  // namespace
}  // namespace tarnwick::base
