#include "common/scrambler.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/timeutil.h"

namespace {

TEST(Scrambler, GeneratorAndPasswordFileImages) {
  // The generator of the file format: x1 from seed 0 is (2531011 >> 16) & 0x7FFF = 38.
  Lcg lcg(0);
  EXPECT_EQ(lcg.Next(), 38u);
  EXPECT_EQ(lcg.Next(), 162u);  // ((38 * 214013 + 2531011) >> 16) & 0x7FFF
  uint8_t data[5] = {1, 2, 3, 4, 5};
  Scramble(99, data, 5);
  Scramble(99, data, 5);
  EXPECT_EQ(data[4], 5);

  uint8_t image[kPasswordFileSize];
  BuildPasswordFile(0xCAFEF00D, "hunter2", 7, image);
  char text[kPasswordBytes];
  size_t length = 0;
  ASSERT_TRUE(ParsePasswordFile(image, text, &length));
  EXPECT_STREQ(text, "hunter2");
  image[4] ^= 1;  // check word no longer the complement
  EXPECT_FALSE(ParsePasswordFile(image, text, &length));
  // 72 bytes without a NUL: at most 71 characters.
  uint8_t full[kPasswordFileSize];
  const uint32_t seed = 5;
  for (int i = 0; i < 4; ++i) full[i] = uint8_t(seed >> (8 * i));
  for (int i = 0; i < 4; ++i) full[4 + i] = uint8_t(~seed >> (8 * i));
  std::memset(full + 8, 'x', 72);
  Scramble(seed, full + 8, 72);
  ASSERT_TRUE(ParsePasswordFile(full, text, &length));
  EXPECT_EQ(length, 71u);
  EXPECT_EQ(std::strlen(text), 71u);
}

// Times far outside the clock's range format without overflowing.
TEST(TimeFieldsEdges, ExtremeNanoseconds) {
  for (int64_t ns : {INT64_MIN, INT64_MIN + 1, int64_t(-1), int64_t(0), INT64_MAX}) {
    TimeFields tf = TimeFieldsFromNs(ns, false);
    EXPECT_LT(tf.milliseconds, 1000) << ns;
  }
  EXPECT_EQ(TimeFieldsFromNs(-1, false).milliseconds, 999);
  EXPECT_EQ(TimeFieldsFromNs(-1, false).year, 1969);
}

}  // namespace
