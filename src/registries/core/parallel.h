#pragma once
// ParallelMap runs one lookup per key with at most `concurrency` lookups at
// a time and collects the results by key. Workers take the keys in order,
// so memory grows with the keys, not with the concurrency, and no thread is
// started per key.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task.h"

namespace tarnwick::core {

// A key is missing from the result when its lookup failed, found nothing,
// or never ran because ctx ended first (a cancelled context gives an empty
// map). A concurrency below 1 counts as 1. Never fails.
template <typename T>
std::map<std::string, T> ParallelMap(
    const base::Context& ctx, std::span<const std::string> keys, int concurrency,
    const std::function<base::Result<std::optional<T>>(const base::Context&, const std::string&)>& fn) {
  struct shared {
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::map<std::string, T> out;
  };
  auto st = std::make_shared<shared>();
  auto work = [st, &ctx, keys, &fn] {
    for (;;) {
      if (ctx.Err()) return;
      size_t i = st->next.fetch_add(1);
      if (i >= keys.size()) return;
      auto r = fn(ctx, keys[i]);
      if (!r || !*r) continue;
      std::lock_guard lock(st->mu);
      st->out.insert_or_assign(keys[i], std::move(**r));
    }
  };
  const size_t workers = std::min<size_t>(static_cast<size_t>(std::max(concurrency, 1)), keys.size());
  base::WaitGroup wg;
  // The caller's thread is one worker; a worker that cannot get a thread
  // leaves its share to the others.
  for (size_t w = 1; w < workers; ++w) {
    wg.Add();
    if (!base::RunDetached([&wg, work] {
          work();
          wg.Done();
        })) {
      wg.Done();
    }
  }
  if (workers > 0) work();
  wg.Wait();
  std::lock_guard lock(st->mu);
  return std::move(st->out);
}

}  // namespace tarnwick::core
