#pragma once
// Who uses the server: each finished request is counted against its source
// address and client tool, in a table bounded so that a scan from many
// addresses cannot grow it without limit. When it is full, the source seen
// least recently is folded into one overflow row.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "net/request.h"

namespace tarnwick::server {

// The client tool named by a User-Agent's first product token ("npm",
// "pip", "go", "maven", "browser", ...); "other" when the token is unknown.
std::string clientName(std::string_view user_agent);

// The request's source address: with trust_forwarded_for, the first
// address of X-Forwarded-For when it is one; otherwise the host part of the
// peer address (or the peer address as it is when it has no port).
std::string clientAddr(const net::Request& r, bool trust_forwarded_for);

struct sourceKey {
  std::string Addr;
  std::string Client;
  bool operator==(const sourceKey&) const = default;
};

struct sourceStat {
  int64_t Requests = 0;
  int64_t Bytes = 0;
  base::Time LastSeen;
};

// One display row, every field formatted.
struct SourceRow {
  std::string Addr;
  std::string Client;
  std::string Requests;
  std::string Bytes;
  std::string LastSeen;
  bool IsOverflow = false;
};

// The client column of the overflow row: "3 not shown, 12 evicted".
std::string overflowLabel(int64_t hidden, int64_t evicted);

class sourceTracker {
 public:
  // max <= 0 means 200 sources. now is the clock for LastSeen and for the
  // ages Top shows.
  explicit sourceTracker(int max = 0, std::function<base::Time()> now = base::Now);

  // Counts one finished request of bytes body bytes.
  void Record(std::string_view addr, std::string_view client, int64_t bytes);
  // The n busiest sources (by bytes, then requests, then address; every
  // source when n <= 0), then one overflow row holding the rest and the
  // evicted sources when there is any.
  std::vector<SourceRow> Top(int n) const;
  // Sources in the table now; evicted ones are not counted.
  size_t Count() const;

 private:
  struct keyHash {
    size_t operator()(const sourceKey& k) const;
  };
  void evictOldestLocked();

  mutable std::mutex mu_;
  int max_;
  std::function<base::Time()> now_;
  std::unordered_map<sourceKey, sourceStat, keyHash> stats_;
  sourceStat overflow_;
  int64_t evictions_ = 0;
};

}  // namespace tarnwick::server
