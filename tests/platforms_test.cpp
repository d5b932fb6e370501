// The product's own facts against the test matrix (platforms.txt): every
// platform proven is one that the tool and its package know.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "platforms_matrix.h"
#include "procwatch/kernel_facts.h"

namespace {

TEST(Platforms, TheMatrixHasRows) { EXPECT_GT(std::size(MATRIX), 0u); }

// The tool looks for each platform's syscall functions.
TEST(Platforms, EachPrefixIsOneThatTheToolTries) {
  const std::vector<std::string>& tried = syscall_prefixes();
  for (const MatrixRow& row : MATRIX) {
    EXPECT_NE(std::find(tried.begin(), tried.end(), row.prefix), tried.end())
        << row.name << ": " << row.prefix;
  }
}

// The package recommends the headers of every kernel flavour that the
// platform's guests boot.
TEST(Platforms, ThePackageRecommendsEachFlavoursHeaders) {
  for (const MatrixRow& row : MATRIX) {
    std::istringstream flavours(row.flavour);
    std::string flavour, expected;
    while (flavours >> flavour) {
      expected +=
          (expected.empty() ? "" : " | ") + ("linux-headers-" + flavour);
    }
    EXPECT_EQ(row.recommended, expected) << row.name;
  }
}

}  // namespace
