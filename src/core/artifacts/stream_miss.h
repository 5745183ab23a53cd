#pragma once
// Streaming the leader's miss while it is stored. The upstream body is
// copied at once into storage and into a bounded in-memory feed that the
// client reads; a client that falls more than the feed's limit behind
// continues from the stored blob at exactly the byte where memory stopped,
// and a client that leaves never stops the store.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"
#include "core/proxy.h"

namespace tarnwick::handler {

// How far a streamed client may fall behind before it waits for the stored
// blob: the memory a streamed miss may hold besides one copy buffer.
inline constexpr int64_t missFeedLimit = 8 << 20;

inline const base::Error errNobodyReading = base::Error::New("neither storage nor the client is reading the artifact");

// The bytes between the copy loop and one client.
//
//   open ──push refused past the limit──> behind ──resolve──> reading the blob
//     │                                      │
//     └── end (copy loop over) ──────────────┴── Close (client gone) ──> closed
//
// Memory chunks are always drained before the stored blob is read, so the
// client continues at exactly byte `fed`.
class missFeed {
 public:
  explicit missFeed(int64_t limit = missFeedLimit) : limit_(limit) {}
  ~missFeed();
  missFeed(const missFeed&) = delete;
  missFeed& operator=(const missFeed&) = delete;

  // Queues a private copy of chunk; false once closed or behind, or when it
  // would take the feed past its limit (which makes it behind for good).
  bool push(std::string_view chunk);
  // The copy loop is over, cleanly or with err.
  void end(const base::Error& err);
  // Behind and still wanted: the client needs the stored blob.
  bool lagging();
  // Every byte went out of memory and the client stayed to the end.
  bool fedFully();
  // The stored blob for a lagging client, or why there is none. A closed
  // feed closes the reader at once.
  void resolve(base::ReadCloserPtr reader, const base::Error& err);
  // Keeps an unrecorded blob alive until the client closes, when the client
  // is reading it.
  void holdUntilClose(const std::shared_ptr<unrecordedObject>& obj);

  base::IOResult Read(std::span<char> buf);
  base::Status Close();

 private:
  std::mutex mu_;
  std::condition_variable cond_;
  std::deque<std::string> chunks_;
  size_t frontOff_ = 0;  // bytes of the first chunk already read
  int64_t held_ = 0;
  const int64_t limit_;
  int64_t fed_ = 0;
  bool ended_ = false;
  base::Error endErr_;
  bool behind_ = false;
  bool closed_ = false;
  bool early_ = false;
  base::ReadCloserPtr stored_;
  base::Error storedErr_;
  bool resolved_ = false;
  bool skipped_ = false;
  std::function<void()> release_;
};

// The feed as the client's stream; closing it, or dropping it, closes the feed.
base::ReadCloserPtr newFeedReader(std::shared_ptr<missFeed> feed);

// Where a streamed miss meets the request that caused it. Offer, abandon and
// the fetching task's outcome are decided under one lock, so a result is
// either given to the request or closed, never lost or given twice.
struct missHandoff {
  std::mutex mu;
  std::condition_variable cv;
  CacheResult stream;  // the offered stream, until the request takes it
  bool taken = false;
  bool abandoned = false;
  // What the fetching task answered when it streamed nothing.
  std::optional<base::Result<std::optional<CacheResult>>> outcome;
  // The feed behind the offered stream; written right after the offer and
  // read only by the fetching task.
  std::shared_ptr<missFeed> feed;

  // False when the request stopped waiting: the caller keeps the result.
  bool offer(CacheResult& res);
  bool handedOver();
};

inline const base::ContextKey<std::shared_ptr<missHandoff>> missHandoffKey;
std::shared_ptr<missHandoff> handoffFrom(const base::Context& ctx);

// Copies upstream into storage and the feed for as long as either takes the
// bytes; a failed storage write stops storing and nothing else.
base::Status copyToBoth(base::Reader& upstream, base::Writer& storage, missFeed& feed);

// Positions r at offset: a seek when it can, else by reading and dropping.
base::Status skipTo(base::Reader& r, int64_t offset);

}  // namespace tarnwick::handler
