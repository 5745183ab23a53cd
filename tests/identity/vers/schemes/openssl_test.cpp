// OpenSSL versions.
#include <gtest/gtest.h>

#include "identity/vers/comparators.h"
#include "identity/vers/ordered_lists.h"
#include "identity/vers/version.h"

namespace tarnwick::vers {
namespace {

using testing::ExpectEquivalent;
using testing::ExpectOrdered;

TEST(CompareOpenSSL, Order) {
  // Texts run from lowest to highest. A trailing letter raises a release, so 1.0.2a sits above
  // 1.0.2 and za follows z. Hyphenated alpha and beta suffixes sit below their release, and the
  // third number orders by value, so 3.0.9 precedes 3.0.10.
  ExpectOrdered("openssl", {"0.9.8zh", "1.0.2-beta1", "1.0.2-beta2", "1.0.2", "1.0.2a", "1.0.2z",
                            "1.0.2za", "1.1.0", "1.1.1w", "3.0.0-alpha1", "3.0.0-beta1", "3.0.0",
                            "3.0.9", "3.0.10", "3.1.0"});
  // Each row gives two texts and the expected sign of comparing a against b under openssl.
  // 1.0.2-alphaz ranks below 1.0.2 just as -alpha does.
  struct Case { std::string_view a, b; int want; };
  for (const Case& c : std::initializer_list<Case>{
           {"1.1.1", "3.0.0", -1},
           {"3.0.0", "3.0.0-alpha1", 1},
           {"1.1", "1.0.2", 1},     // two parts: the generic order decides
           {"1.1", "1.2", -1},
           {"1.0.2-alpha", "1.0.2-beta", -1},
           {"1.0.2-alphaz", "1.0.2", -1},
           {"1.0.2-pre", "1.0.2", 1},  // not a pre-release suffix: byte order
       }) {
    EXPECT_EQ(CompareWithScheme(c.a, c.b, "openssl"), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, so every row also checks antisymmetry.
    EXPECT_EQ(CompareWithScheme(c.b, c.a, "openssl"), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace tarnwick::vers
