/*
 * Fetches objects that clients want and the mirror lacks, by id, into hidden wanted refs.
 * missingObjects asks cat-file --batch-check which ids are absent. fetchMissingWants drops ids
 * that failed recently, takes the mirror's write lock, checks again, fetches, and evicts before
 * unlocking. Failures are kept in the cache's failedWants map, under its mutex, for a minute, or
 * an hour when the repository was too large. pruneWanted deletes wanted refs that are malformed or
 * older than a week, and optionally those a branch or tag now reaches.
 */
#include "gitcache/wants.h"

#include <algorithm>
#include <cstring>
#include <charconv>
#include <set>

#include "base/text.h"
#include "gitcache/pktline.h"
#include "gitcache/refresh.h"

namespace tarnwick::gitcache {

namespace {

// Once the map holds this many live entries, further failures go unrecorded.
constexpr size_t kMaxFailedWants = 4096;

std::string failedKey(const std::string& key, const std::string& id) { return key + " " + id; }

}  // namespace

base::Result<std::vector<std::string>> missingObjects(Cache& c, const base::Context& ctx, const std::string& dir,
                                                      const std::vector<std::string>& ids) {
  // No ids means no git process.
  if (ids.empty()) return std::vector<std::string>{};
  std::string input;
  for (const auto& id : ids) input += id + "\n";
  base::Command cmd = c.command(ctx, {}, {"-C", dir, "cat-file", "--batch-check"});
  auto in = base::NewStringReader(std::move(input));
  base::StringWriter out;
  cmd.Stdin = in.get();
  cmd.Stdout = &out;
  if (auto st = base::Run(std::move(cmd)); !st) return base::Fail(st.error());
  std::vector<std::string> missing;
  std::string_view rest = out.buf;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // --batch-check prints "<id> missing" for an absent object; dropping the 8-character suffix
    // leaves the id.
    if (line.ends_with(" missing")) missing.emplace_back(line.substr(0, line.size() - 8));
  }
  return missing;
}

std::vector<std::string> withoutFailedWants(Cache& c, const std::string& key, std::vector<std::string> ids) {
  const base::Time now = c.now();
  std::lock_guard g(c.mu());
  std::erase_if(ids, [&](const std::string& id) {
    auto it = c.failedWants.find(failedKey(key, id));
    // An entry blocks an id only until its expiry time has passed.
    return it != c.failedWants.end() && it->second > now;
  });
  return ids;
}

void recordFailedWants(Cache& c, const std::string& key, const std::vector<std::string>& ids,
                       const base::Error& failure) {
  const base::Duration memory = base::Is(failure, errRepoTooLarge) ? base::Hour : base::Minute;
  const base::Time now = c.now();
  std::lock_guard g(c.mu());
  // Expired entries are swept on every record, which frees room under the cap.
  std::erase_if(c.failedWants, [&](const auto& kv) { return kv.second <= now; });
  for (const auto& id : ids) {
    if (c.failedWants.size() >= kMaxFailedWants) break;
    c.failedWants[failedKey(key, id)] = now + memory;
  }
}

base::Status fetchWants(Cache& c, const base::Context& ctx, const std::shared_ptr<repo>& r, const std::string& url,
                        const std::vector<std::string>& ids) {
  const int64_t maxRepo = c.options().MaxRepoSize;
  int64_t limit = 0;
  if (maxRepo > 0) {
    // The fetch may add only the room left. With MaxRepoSize 1000 and size 900 the limit is 100;
    // at size 1000 it fails without fetching. The limit stays 0 when MaxRepoSize is not positive.
    limit = maxRepo - r->size.load();
    if (limit <= 0) return base::Fail(errRepoTooLarge);
  }
  const base::Time now = c.now();
  std::vector<std::string> refspecs;
  // Each refspec stores the object under its own wanted ref, all with one timestamp. "--atomic"
  // makes git update all of the refs or none.
  for (const auto& id : ids) refspecs.push_back(id + ":" + wantedRef(id, now));
  reservation budget(c);
  auto st = fetch(c, ctx, r->dir, url, limit, &budget, {"--atomic"}, refspecs);
  // Settles the reservation against the directory's measured size, whether or not the fetch
  // succeeded.
  budget.settle(*r, dirSize(r->dir));
  return st;
}

base::Status fetchMissingWants(Cache& c, const base::Context& ctx, const std::shared_ptr<repo>& r,
                               const std::string& url, const std::vector<std::string>& wants) {
  auto missing = missingObjects(c, ctx, r->dir, wants);
  if (!missing) return base::Fail(missing.error());
  std::vector<std::string> left = withoutFailedWants(c, r->key, std::move(*missing));
  // Nothing left, or more than 32 ids, skips fetching altogether and counts as success.
  if (left.empty() || left.size() > 32) return {};
  auto unlock = r->lockWrites(ctx);
  if (!unlock) return base::Fail(unlock.error());
  struct onExit {
    std::function<void()> unlock;
    Cache* c = nullptr;  // set once eviction must run before unlocking
    ~onExit() {
      if (c) c->evict();
      unlock();
    }
  } ex{*unlock};
  // Checked again under the write lock, because another request may have fetched these ids while
  // this one waited.
  auto again = missingObjects(c, ctx, r->dir, left);
  if (!again) return base::Fail(again.error());
  if (again->empty()) return {};
  // Eviction is armed only once a fetch is about to run, so it happens before the lock is
  // released.
  ex.c = &c;
  const std::vector<std::string>& ids = *again;
  auto st = fetchWants(c, ctx, r, url, ids);
  if (st || ctx.IsDone()) return st;
  const base::Error& err = st.error();
  // One id, more than 4 ids, or an error about size, a full cache or no answer gets all ids
  // recorded at once. Two to four ids are retried one by one, so one bad id does not block the
  // rest. Three ids failing together therefore lead to three single fetches.
  if (ids.size() == 1 || ids.size() > 4 || base::Is(err, errRepoTooLarge) || base::Is(err, errCacheFull) ||
      base::Is(err, errNoFetchAnswer)) {
    recordFailedWants(c, r->key, ids, err);
    return st;
  }
  std::vector<base::Error> failures;
  for (const auto& id : ids) {
    auto one = fetchWants(c, ctx, r, url, {id});
    if (one) continue;
    if (ctx.IsDone()) return one;
    recordFailedWants(c, r->key, {id}, one.error());
    failures.push_back(one.error());
  }
  if (auto joined = base::Join(failures)) return base::Fail(joined);
  return {};
}

base::Status pruneWanted(Cache& c, const base::Context& ctx, const std::string& dir,
                         const std::vector<std::string>& wanted, bool checkReachability) {
  if (wanted.empty()) return {};
  // 604800 seconds is seven days; a wanted ref stamped earlier than this is deleted.
  const int64_t cutoff = c.now().UnixNano() / 1'000'000'000 - 604800;
  std::vector<std::string> del;
  std::map<std::string, std::string> stay;  // id -> ref
  for (const auto& ref : wanted) {
    // The rest after the prefix must read "<secs>/<id>", with a non-empty seconds part that parses
    // whole. A bad number, a stale time or an invalid id sends the ref to del.
    std::string_view rest = std::string_view(ref).substr(std::min(ref.size(), kWantedPrefix.size()));
    const size_t slash = rest.find('/');
    int64_t secs = 0;
    bool ok = slash != std::string_view::npos && slash > 0;
    if (ok) {
      auto t = rest.substr(0, slash);
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), secs);
      ok = ec == std::errc() && p == t.data() + t.size() && secs >= cutoff && validObjectID(rest.substr(slash + 1));
    }
    if (!ok) del.push_back(ref);
    else stay[std::string(rest.substr(slash + 1))] = ref;
  }
  base::Error listErr;
  if (checkReachability && !stay.empty()) {
    std::string input;
    for (const auto& [id, ref] : stay) input += id + "\n";
    // Prints the given commits and their ancestors that no branch or tag reaches. An id missing
    // from the output is reached by a branch or tag, so its ref goes.
    base::Command cmd = c.command(ctx, {}, {"-C", dir, "rev-list", "--stdin", "--not", "--branches", "--tags"});
    auto in = base::NewStringReader(std::move(input));
    base::StringWriter out;
    cmd.Stdin = in.get();
    cmd.Stdout = &out;
    // If listing fails, the refs still in stay are kept. The refs already chosen are still
    // deleted, and the listing error is returned at the end.
    if (auto st = base::Run(std::move(cmd)); !st) {
      listErr = base::Errorf("listing unmerged wanted commits: {}", st.error());
    } else {
      std::set<std::string, std::less<>> unmerged;
      std::string_view rest = out.buf;
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        unmerged.emplace(base::TrimSpace(rest.substr(0, nl)));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      for (const auto& [id, ref] : stay) {
        if (!unmerged.contains(id)) del.push_back(ref);
      }
    }
  }
  if (!del.empty()) {
    std::string input;
    // One "delete <ref>" line per ref. Stderr shares the buffer with stdout, so git's message
    // joins the returned error.
    for (const auto& ref : del) input += "delete " + ref + "\n";
    base::Command cmd = c.command(ctx, {}, {"-C", dir, "update-ref", "--stdin"});
    auto in = base::NewStringReader(std::move(input));
    base::StringWriter out;
    cmd.Stdin = in.get();
    cmd.Stdout = &out;
    cmd.Stderr = &out;
    if (auto st = base::Run(std::move(cmd)); !st)
      return base::Fail(base::Errorf("deleting wanted refs: {}: {}", st.error(), base::TrimSpace(out.buf)));
  }
  if (listErr) return base::Fail(listErr);
  return {};
}

}  // namespace tarnwick::gitcache
