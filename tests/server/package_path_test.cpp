/*
 * Checks how wildcard package paths split into segments and how they are validated: splitting
 * drops a trailing slash, keeps empty inner segments and, when escaped is true, percent-decodes
 * each segment after splitting, while validation rejects empty, overlong, parent-directory,
 * null-byte and control-character paths.
 */
#include "server/package_path.h"

#include <gtest/gtest.h>

namespace tarnwick::server {
namespace {

TEST(PackagePath, SplitKeepsEmptyInnerSegmentsAndDecodesEscapedOnes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(splitWildcardPath("@types/node/1.0.0/", false), (V{"@types", "node", "1.0.0"}));
  EXPECT_EQ(splitWildcardPath("a//b", false), (V{"a", "", "b"}));
  EXPECT_EQ(splitWildcardPath("/", false), V{});
  // Splitting comes before decoding, so %2F stays inside one segment as @scope/pkg; an incomplete
  // escape such as the lone % in 100% is kept as written.
  EXPECT_EQ(splitWildcardPath("%40scope%2Fpkg/1.0.0", true), (V{"@scope/pkg", "1.0.0"}));
  EXPECT_EQ(splitWildcardPath("100%", true), V{"100%"});
}

TEST(PackagePath, ValidationTable) {
  struct Case {
    std::string text;
    bool escaped;
    std::string want;  // empty: valid
  };
  // 512 bytes passes and 513 fails; .. is caught whether plain, percent-encoded or double-encoded
  // (%252e), while ..b and . pass; the raw UTF-8 bytes C2 85 are the control character U+0085.
  for (const Case& c : std::vector<Case>{
           {"", false, "package name required"},
           {std::string(512, 'a'), false, ""},
           {std::string(513, 'a'), false, "package path exceeds 512 bytes"},
           {"a/../b", false, "package path contains parent directory segment"},
           {"a/%2E%2E/b", true, "package path contains parent directory segment"},
           {"a/%252e%252e", true, "package path contains parent directory segment"},
           {"a/..b/c", false, ""},
           {"a/./b", false, ""},
           {"a%00b", true, "package path contains null byte"},
           {"a%07b", true, "package path contains control character U+0007"},
           {"a%09b", true, "package path contains control character U+0009"},
           {"a\xc2\x85z", false, "package path contains control character U+0085"},
       }) {
    auto st = validatePackagePath(c.text, c.escaped);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.text.substr(0, 40) << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.text.substr(0, 40);
      EXPECT_EQ(st.error().Message(), c.want) << c.text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace tarnwick::server
