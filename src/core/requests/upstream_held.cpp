#include "core/requests/upstream_held.h"

#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "core/client/errors.h"
#include "core/membudget/membudget.h"
#include "store/database/sql.h"
#include "store/storage/storage.h"

namespace tarnwick::handler {
namespace {

// The error in the chain that carries the hold itself: its text names the
// host and the time left, without the wrapping contexts around it.
const base::Error* findHeld(const base::Error& err) {
  if (!err) return nullptr;
  if (err.Payload<client::HeldError>()) return &err;
  for (const base::Error& c : err.Causes()) {
    if (const base::Error* e = findHeld(c)) return e;
  }
  return nullptr;
}

// How long a client is asked to wait while the database or the storage
// cannot be used: long enough not to hammer them while they restart.
constexpr int kUnavailableRetrySeconds = 5;

// One warning per outage of the database or the storage, however many
// requests it turns away: an outage is over once none was turned away for
// a while.
class outageLog {
 public:
  explicit outageLog(std::string_view what) : what_(what) {}
  void seen(const base::Error& err) {
    const base::MonoTime now = base::MonoNow();
    {
      std::lock_guard g(mu_);
      const bool fresh = !last_ || now - *last_ >= kQuietEnds;
      last_ = now;
      if (!fresh) return;
    }
    base::DefaultLogger().Warn(what_, {{"error", err}});
  }

 private:
  static constexpr base::Duration kQuietEnds = std::chrono::seconds(30);
  std::string what_;
  std::mutex mu_;
  std::optional<base::MonoTime> last_;
};

outageLog& databaseOutage() {
  static outageLog l("database unavailable, answering requests with 503 until it is back");
  return l;
}
outageLog& storageOutage() {
  static outageLog l("storage unavailable, answering requests with 503 until it is back");
  return l;
}

bool writeUnavailable(net::ResponseWriter& w, const base::Error& err) {
  const base::Error* sentinel = nullptr;
  outageLog* outage = nullptr;
  if (base::Is(err, storage::ErrFull)) {
    sentinel = &storage::ErrFull;
    outage = &storageOutage();
  } else if (base::Is(err, storage::ErrUnavailable)) {
    sentinel = &storage::ErrUnavailable;
    outage = &storageOutage();
  } else if (base::Is(err, database::ErrUnavailable)) {
    sentinel = &database::ErrUnavailable;
    outage = &databaseOutage();
  } else {
    return false;
  }
  outage->seen(err);
  w.Header().Set("Retry-After", std::to_string(kUnavailableRetrySeconds));
  net::Error(w, sentinel->Message(), 503);
  return true;
}

}  // namespace

bool writeUpstreamHeld(net::ResponseWriter& w, const base::Error& err) {
  if (membudget::SetRetryAfter(w.Header(), err)) {
    net::Error(w, membudget::ErrBusy.Message(), 503);
    return true;
  }
  const base::Error* held = findHeld(err);
  if (!held) return writeUnavailable(w, err);
  int64_t ns = held->Payload<client::HeldError>()->RetryAfter.count();
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t secs = ns > 0 ? ns / kSecond + (ns % kSecond != 0 ? 1 : 0) : 0;
  if (secs <= 0) secs = 1;
  w.Header().Set("Retry-After", std::to_string(secs));
  net::Error(w, held->Message(), 503);
  return true;
}

}  // namespace tarnwick::handler
