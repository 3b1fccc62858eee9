#include "common/file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <iostream>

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

TEST(FileOpenForWrite, CreatesWithTheModeAppendsAndIsCloseOnExec) {
  TempDir dir;
  std::string path = dir / "written";
  mode_t old = ::umask(0);
  int fd = OpenAppend(path, 0640);
  ::umask(old);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  std::string first = "a first line longer than any short string\n";
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  fd = OpenAppend(path, 0640);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "second\n", 7), 7);
  ::close(fd);
  EXPECT_EQ(agent::testing::ReadFile(path), first + "second\n");
}

TEST(FileOpenForWrite, ALinkInTheLastElementIsNeverFollowed) {
  struct Case {
    const char* what;
    int flags;
    bool targetExists;
  } cases[] = {
      {"append to an existing target", O_WRONLY | O_APPEND, true},
      {"truncate an existing target", O_RDWR | O_TRUNC, true},
      {"create a missing target", O_WRONLY | O_APPEND, false},
  };
  const std::string content = "the target's own content, not to be touched\n";
  for (const auto& c : cases) {
    TempDir dir;
    std::string target = dir / "target", link = dir / "1700000001";
    if (c.targetExists) WriteFile(target, content);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    errno = 0;
    int fd = OpenForWrite(link, c.flags, 0600);
    int err = errno;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(fd, -1) << c.what;
    EXPECT_EQ(err, ELOOP) << c.what;
    if (c.targetExists) {
      EXPECT_EQ(agent::testing::ReadFile(target), content) << c.what;
    } else {
      EXPECT_FALSE(IsExist(target)) << c.what;
    }
  }
}

TEST(FileCheckOwnDir, RefusesDirectoriesOthersCanPlantFilesIn) {
  struct Case {
    mode_t mode;
    uid_t owner;  // 0: the effective user
    bool dir;
    const char* err;  // empty: accepted
  } cases[] = {
      {0700, 0, true, ""},
      {0755, 0, true, ""},
      {0775, 0, true, ""},  // the group is the owner's choice
      {0777, 0, true, "writable by others (mode 0777)"},
      {01777, 0, true, "writable by others (mode 1777)"},
      {0700, 65534, true, "owned by uid 65534, not by the agent's uid "},
      {0777, 65534, true, "owned by uid 65534, not by the agent's uid "},
      {0666, 65534, false, ""},  // not a directory: its own open fails later
  };
  for (const auto& c : cases) {
    if (c.owner != 0 && ::geteuid() != 0) {
      std::cout << "skipped: changing the owner needs root\n";
      continue;
    }
    TempDir tmp;
    std::string path = tmp / "d";
    if (c.dir) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    } else {
      WriteFile(path, "");
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.owner != 0) {
      ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    Status got = CheckOwnDir(st);
    std::string what = std::to_string(c.mode) + "/" + std::to_string(c.owner);
    if (*c.err == 0) {
      EXPECT_TRUE(got.ok()) << what << ": " << got.message();
    } else {
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_EQ(got.message().rfind(c.err, 0), 0u) << what << ": " << got.message();
    }
  }
}

TEST(FileCheckDirLink, RefusesAFolderReachedThroughAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
  struct Case {
    const char* what;
    bool link;
    uid_t linkOwner, dirOwner;
    const char* path;  // below the temporary directory
    const char* err;   // a part of the refusal ("@" for the temporary directory); empty: accepted
  } cases[] = {
      {"a plain folder of another user", false, 0, 65534, "d", ""},
      {"root's link to root's folder", true, 0, 0, "d", ""},
      {"a planted link", true, 65534, 0, "d", "reached through a link owned by uid 65534, not by root"},
      {"a planted link, trailing slashes", true, 65534, 0, "d//", "reached through a link owned by uid 65534"},
      {"root's link to another user's folder", true, 0, 65534, "d/",
       "reached through a link to a folder owned by uid 65534"},
      {"a planted link leading nowhere", true, 65534, 0, "gone", "reached through a link owned by uid 65534"},
      {"nothing there", false, 0, 0, "missing", ""},
      {"a planted link above a folder still to be made", true, 65534, 0, "d/log/sub",
       "reached through a link @/d owned by uid 65534, not by root"},
      {"a planted link above, doubled slashes", true, 65534, 0, "d//log", "a link @/d owned by uid 65534"},
      {"root's link above, to another user's folder", true, 0, 65534, "d/log",
       "reached through a link @/d to a folder owned by uid 65534"},
      {"root's link above, to root's folder", true, 0, 0, "d/log/sub", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    std::string target = tmp / "target", at = tmp / "d";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(::chown(target.c_str(), c.dirOwner, c.dirOwner), 0);
    if (c.link) {
      ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
      ASSERT_EQ(::symlink((tmp / "nowhere").c_str(), (tmp / "gone").c_str()), 0);
      ASSERT_EQ(::lchown(at.c_str(), c.linkOwner, c.linkOwner), 0);
      ASSERT_EQ(::lchown((tmp / "gone").c_str(), c.linkOwner, c.linkOwner), 0);
    } else {
      ASSERT_EQ(::rename(target.c_str(), at.c_str()), 0);
    }
    Status got = CheckDirLink(tmp / c.path);
    if (*c.err == 0) {
      EXPECT_TRUE(got.ok()) << got.message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    std::string err = c.err;
    if (size_t mark = err.find('@'); mark != std::string::npos) err.replace(mark, 1, tmp.path());
    EXPECT_THAT(got.message(), ::testing::HasSubstr(err));
  }
}

}  // namespace
}  // namespace agent::common
