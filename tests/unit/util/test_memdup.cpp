// Heap copies: the bytes are copied, and empty or missing input gives null.
#include "util/memdup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

namespace {

TEST(Memdup, CopiesTheBytes) {
  void* p = memdup("xyz", 3);
  ASSERT_NE(nullptr, p);
  EXPECT_EQ(0, memcmp(p, "xyz", 3));
  free(p);
}

TEST(Memdup, RefusesEmptyInput) {
  EXPECT_EQ(nullptr, memdup(nullptr, 4));
  EXPECT_EQ(nullptr, memdup("x", 0));
  EXPECT_EQ(nullptr, memdup("x", -3));
}

}  // namespace
