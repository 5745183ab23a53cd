#include "base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tarnwick::base {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Whoever hands a descriptor on keeps nothing it could close: once the
// taker has closed it and the number is in use again, the giver going must
// leave the new file open.
TEST(UniqueFd, AGiverNeverClosesWhatItHandedOn) {
  struct Case {
    std::string_view how;
    void (*handOn)(UniqueFd& giver);  // the taker closes the descriptor as it goes
  };
  for (const Case& c : std::initializer_list<Case>{
           {"move construction", [](UniqueFd& giver) { UniqueFd taker(std::move(giver)); }},
           {"move assignment", [](UniqueFd& giver) {
              UniqueFd taker;
              taker = std::move(giver);
            }},
           {"release", [](UniqueFd& giver) { ::close(giver.Release()); }},
       }) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    {
      UniqueFd giver(p[0]);
      c.handOn(giver);
      EXPECT_FALSE(giver) << c.how;
      EXPECT_FALSE(isOpen(p[0])) << c.how << ": the taker did not close it";
      // The number in use again, as the next open of any thread may make it.
      ASSERT_EQ(::dup2(p[1], p[0]), p[0]);
    }
    EXPECT_TRUE(isOpen(p[0])) << c.how << ": the giver closed the file now under its old number";
    ::close(p[0]);
    ::close(p[1]);
  }
}

TEST(UniqueFd, TakingAnotherDescriptorClosesTheOneHeld) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  UniqueFd held(a[0]);
  held = UniqueFd(b[0]);
  EXPECT_FALSE(isOpen(a[0]));
  EXPECT_EQ(held.Get(), b[0]);
  held.Reset(a[1]);
  EXPECT_FALSE(isOpen(b[0]));
  EXPECT_EQ(held.Close(), 0);
  EXPECT_FALSE(isOpen(a[1]));
  EXPECT_FALSE(held);
  ::close(b[1]);
}

// A descriptor closed behind its owner's back is a fault the owner cannot
// see otherwise: had its number been reused, the owner's close would have
// taken someone else's file.
TEST(UniqueFd, ClosingADescriptorClosedBehindItsBackIsReported) {
  std::mutex mu;
  std::vector<std::string> lines;
  SetDefaultLogger(Logger(NewJSONHandler([&](std::string_view line) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  })));
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    UniqueFd owner(p[0]);
    ::close(p[0]);
    EXPECT_EQ(owner.Close(), EBADF);
    UniqueFd other(p[1]);
    ::close(p[1]);
  }
  SetDefaultLogger(Logger());
  ASSERT_EQ(lines.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(lines[i].find("\"level\":\"ERROR\""), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("\"fd\":" + std::to_string(p[i]) + "}"), std::string::npos) << lines[i];
  }
}

}  // namespace
}  // namespace tarnwick::base
