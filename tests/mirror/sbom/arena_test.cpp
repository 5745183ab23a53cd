#include "mirror/sbom/arena.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarnwick::sbom {
namespace {

// A list grows from small pages through its first huge mapping to larger
// ones, each step moving its elements by a different means (remap, copy,
// remap onto an aligned address); every element must survive every step,
// with or without a head start for a large document.
TEST(GrowList, KeepsEveryElementAcrossEveryGrowth) {
  struct Case {
    const char* name;
    size_t docBytes;
  };
  for (const Case& c : {Case{"small document", 1000}, Case{"large document", 64 << 20}}) {
    growList<uint64_t> list;
    list.reserveFor(c.docBytes);
    constexpr uint64_t kCount = 3'000'000;  // 24 MB: several huge mappings
    for (uint64_t i = 0; i < kCount; ++i) list.push_back(i * 0x9E3779B97F4A7C15ULL);
    Arena a;
    std::span<uint64_t> kept = list.moveTo(a);
    ASSERT_EQ(kept.size(), kCount) << c.name;
    EXPECT_TRUE(list.empty()) << c.name;
    uint64_t bad = 0;
    for (uint64_t i = 0; i < kCount; ++i) bad += kept[i] != i * 0x9E3779B97F4A7C15ULL;
    EXPECT_EQ(bad, 0u) << c.name;
  }
}

}  // namespace
}  // namespace tarnwick::sbom
