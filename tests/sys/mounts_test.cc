/*
 * Tests splitting mount table lines into fields, decoding octal escapes in mount paths, and
 * reading the mount table and file system statistics of the running machine.
 */
#include "sys/mounts.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace agent::sys {
namespace {

TEST(ParseMounts, FieldsOfLinesWithFourOrMore) {
  auto m = ParseMounts(
      "/dev/vda1 / ext4 rw,relatime 0 0\n"
      "short line only\n"
      "\n"
      "/dev/vdb1\t/srv/my\\040disk  xfs ro,noatime 0 0\n");
  // The two lines with fewer than four fields are dropped; tabs and runs of blanks both separate
  // fields.
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m.value().size(), 2u);
  const MountLine& b = m.value()[1];
  EXPECT_EQ(b.Device, "/dev/vdb1");
  // The parser leaves the escape as written; decoding is the separate DecodeMountPath step.
  EXPECT_EQ(b.MountPoint, "/srv/my\\040disk");
  EXPECT_EQ(b.FsType, "xfs");
  EXPECT_EQ(b.Options, "ro,noatime");
}

TEST(DecodeMountPath, OctalEscapes) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"/srv/my\\040disk", "/srv/my disk"},
      {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
      {"/plain", "/plain"},
      {"/x\\04", "/x\\04"},    // too short to be an escape
      {"/x\\0408", "/x 8"},
      {"/x\\9aa", "/x\\9aa"},  // not octal
      {"/x\\", "/x\\"},
  };
  // An escape is a backslash and exactly three octal digits, so in "\\0408" only 040 is decoded
  // and the 8 stays.
  for (const auto& c : cases) EXPECT_EQ(DecodeMountPath(c.in), c.out) << c.in;
}

TEST(StatFs, RealFileSystems) {
  auto m = ReadMounts();
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_FALSE(m.value().empty());
  auto st = StatFs("/");
  ASSERT_TRUE(st.ok()) << st.status().message();
  EXPECT_GT(st.value().FragmentSize, 0u);
  EXPECT_LE(st.value().BlocksFree, st.value().Blocks);
  EXPECT_FALSE(StatFs("/no/such/mount/point").ok());
}

}  // namespace
}  // namespace agent::sys
