#include "common/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil.h"

namespace agent::common {
namespace {

using agent::testing::TempDir;
using agent::testing::WriteFile;

std::vector<std::string> Lines(std::string_view text, size_t bufsize, Status* last) {
  BufReader r(text, bufsize);
  std::vector<std::string> out;
  for (;;) {
    Line l = ReadLine(r);
    if (!l.err.ok()) {
      *last = l.err;
      EXPECT_TRUE(l.bytes.empty());
      return out;
    }
    out.push_back(l.bytes);
  }
}

TEST(FileReadLine, LineEndsAndLastLine) {
  Status last;
  EXPECT_EQ(Lines("a\n\r\nb", 4096, &last), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(last.IsEof());
  EXPECT_EQ(Lines("x\r\ny\n", 4096, &last), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Lines("", 4096, &last), std::vector<std::string>{});
  EXPECT_TRUE(last.IsEof());
}

TEST(FileReadLine, LinesLongerThanTheBufferComeWhole) {
  std::string long_line(10000, 'x');
  // A "\r\n" split across the buffer's end must still end the line cleanly.
  std::string split = std::string(15, 'y') + "\r\nz";
  Status last;
  EXPECT_EQ(Lines(long_line + "\nend", 4096, &last), (std::vector<std::string>{long_line, "end"}));
  EXPECT_EQ(Lines(split, 16, &last), (std::vector<std::string>{std::string(15, 'y'), "z"}));
}

TEST(FileReadLine, FromDescriptorMatchesTextAndNewForm) {
  TempDir dir;
  std::string text = std::string(5000, 'a') + "\n\nb\r\nc";
  WriteFile(dir / "f", text);
  int fd = OpenRead(dir / "f");
  ASSERT_GE(fd, 0);
  BufReader fr(fd, 64);
  BufReader tr(text, 64);
  for (;;) {
    Line a = ReadLine(fr), b = ReadLineNew(tr);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.err.ok(), b.err.ok());
    if (!a.err.ok()) break;
  }
  ::close(fd);
}

TEST(FileHelpers, ToTrimStringAndErrors) {
  TempDir dir;
  WriteFile(dir / "load", "0.15 0.10 0.05 1/123 4567\n");
  WriteFile(dir / "blank", " \t\n\r\n \xe3\x80\x80");
  auto load = ToTrimString(dir / "load");
  ASSERT_TRUE(load.ok());
  EXPECT_EQ(load.value(), "0.15 0.10 0.05 1/123 4567");
  EXPECT_EQ(ToTrimString(dir / "blank").value(), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x y\xe2\x80\xa8"), "x y");
  EXPECT_EQ(TrimSpace("\xe2\x80\xa7"), "\xe2\x80\xa7");  // not a space
  auto missing = ToString(dir / "none");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find(dir / "none"), std::string::npos);
}

TEST(FileHelpers, IsExistAndEnsureDir) {
  TempDir dir;
  EXPECT_TRUE(IsExist(dir.path()));
  EXPECT_FALSE(IsExist(dir / "none"));
  ASSERT_TRUE(EnsureDir(dir / "a/b/c").ok());
  EXPECT_TRUE(EnsureDir(dir / "a/b/c").ok());  // existing is fine
  WriteFile(dir / "file", "");
  EXPECT_FALSE(EnsureDir(dir / "file/sub").ok());
  EXPECT_FALSE(EnsureDir(dir / "file").ok());
  if (::geteuid() != 0) {  // root may search any directory
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0), 0);
    EXPECT_FALSE(IsExist(dir / "a/b"));
    ::chmod((dir / "a").c_str(), 0755);
  }
}

}  // namespace
}  // namespace agent::common
