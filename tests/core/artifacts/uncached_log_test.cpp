// Files sent but not cached, as the log tells them: once per outage with its
// details, then the outage's count.
#include "core/artifacts/uncached_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::handler {
namespace {

using namespace std::chrono_literals;

TEST(UncachedLog, SaysAnOutageOnceThenItsCount) {
  // Events at seconds from the start: a failure, or a file cached.
  struct Event {
    int at;
    bool cached;
  };
  struct Case {
    std::string_view name;
    std::vector<Event> events;
    std::vector<std::string> want;  // each line from msg= on, without time and level
  };
  const std::string first = "purl=pkg:npm/a@1 filename=a.tgz url=http://up/a.tgz error=\"database is locked\"";
  const std::string count = "error=\"database is locked\"";
  // A failure every 20 s for six minutes, then a file cached.
  std::vector<Event> lasting;
  for (int at = 0; at <= 360; at += 20) lasting.push_back({at, false});
  lasting.push_back({361, true});
  for (const Case& c : std::initializer_list<Case>{
           {"one failure, then cached: nothing more to count", {{0, false}, {1, true}}, {first}},
           {"a burst, then cached", {{0, false}, {1, false}, {2, false}, {3, true}},
            {first, "count=3 " + count}},
           {"cached while all is well says nothing", {{0, true}, {1, true}}, {}},
           {"a lasting outage says its count every five minutes", lasting,
            {first, "count=16 " + count, "count=19 " + count}},
           {"a quiet spell ends an outage; the next starts afresh",
            {{0, false}, {10, false}, {50, false}, {51, true}},
            {first, "count=2 " + count, first}},
       }) {
    std::vector<std::string> lines;
    base::Logger log(base::NewTextHandler([&](std::string_view l) {
      std::string s(l.substr(l.find("msg=")));
      const std::string head = "msg=\"artifact sent to the client but not cached\" ";
      EXPECT_TRUE(s.starts_with(head)) << c.name << ": " << s;
      while (!s.empty() && s.back() == '\n') s.pop_back();
      lines.push_back(s.substr(std::min(s.size(), head.size())));
    }));
    uncachedLog u;
    const base::MonoTime t0 = base::MonoNow();
    for (const Event& e : c.events) {
      if (e.cached) {
        u.cached(log);
      } else {
        u.failed(log, t0 + std::chrono::seconds(e.at), base::Error::New("database is locked"), "pkg:npm/a@1", "a.tgz",
                 "http://up/a.tgz");
      }
    }
    EXPECT_EQ(lines, c.want) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::handler
