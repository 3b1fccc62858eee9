/*
 * Tests file helpers against real files made in a fresh TempDir: line reading, trimming, existence
 * checks, making folders, opening for write, and CheckAgentDir. Lines drives a BufReader over a
 * string through ReadLine until it gets a status that is not ok, so the same input can be read
 * with a large buffer or one small enough that lines and "\r\n" cross refills. The write-open
 * tests put a link, a FIFO or a device node where a file is expected. They check the returned
 * descriptor and errno, and that nothing behind the name was touched or made. The CheckAgentDir
 * cases need root, because they build folders and links owned by another uid and then match part
 * of the refusal text.
 */
#include "common/file.h"

#include <fcntl.h>
#include <limits.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include <iostream>
#include <vector>

#include "as_user.h"
#include "testutil.h"

namespace agent::common {
namespace {

using agent::testing::TempDir;
using agent::testing::WriteFile;

// Collects each line ReadLine yields from text read through a buffer of bufsize bytes. The first
// status that is not ok ends the loop and is stored in *last, so the end of input (IsEof) is the
// loop's only exit.
std::vector<std::string> Lines(std::string_view text, size_t bufsize, Status* last) {
  BufReader r(text, bufsize);
  std::vector<std::string> out;
  for (;;) {
    Line l = ReadLine(r);
    // The status that ends reading must come with no bytes: a last line without a newline has to
    // arrive as a normal line before the end, never together with it.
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
  // "\r\n" ends a line just as "\n" does, so the middle "\r\n" gives an empty line. The "b"
  // without a newline still comes as a line before the end.
  EXPECT_EQ(Lines("a\n\r\nb", 4096, &last), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(last.IsEof());
  EXPECT_EQ(Lines("x\r\ny\n", 4096, &last), (std::vector<std::string>{"x", "y"}));
  // Empty input gives no lines at all, not one empty line.
  EXPECT_EQ(Lines("", 4096, &last), std::vector<std::string>{});
  EXPECT_TRUE(last.IsEof());
}

TEST(FileReadLine, LinesLongerThanTheBufferComeWhole) {
  std::string long_line(10000, 'x');
  // A "\r\n" split across the buffer's end must still end the line cleanly.
  std::string split = std::string(15, 'y') + "\r\nz";
  Status last;
  EXPECT_EQ(Lines(long_line + "\nend", 4096, &last), (std::vector<std::string>{long_line, "end"}));
  // With a 16-byte buffer, the 15 'y' and the '\r' fill the first read exactly, so the '\n' comes
  // only with the next refill. The '\r' must still be dropped, not left at the end of the line.
  EXPECT_EQ(Lines(split, 16, &last), (std::vector<std::string>{std::string(15, 'y'), "z"}));
}

// Reads the same text from a descriptor with ReadLine and from memory with ReadLineNew, and
// expects equal bytes and an equal ok state at each step. The loop stops at the first error on the
// descriptor side, so both must end at the same line.
TEST(FileReadLine, FromDescriptorMatchesTextAndNewForm) {
  TempDir dir;
  std::string text = std::string(5000, 'a') + "\n\nb\r\nc";
  WriteFile(dir / "f", text);
  int fd = OpenRead(dir / "f");
  ASSERT_GE(fd, 0);
  // 64 bytes forces the 5000-byte first line through many refills.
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
  // Only whitespace, with a multibyte sequence at its end; the check below shows this trims to
  // empty.
  WriteFile(dir / "blank", " \t\n\r\n \xe3\x80\x80");
  auto load = ToTrimString(dir / "load");
  ASSERT_TRUE(load.ok());
  EXPECT_EQ(load.value(), "0.15 0.10 0.05 1/123 4567");
  EXPECT_EQ(ToTrimString(dir / "blank").value(), "");
  // Multibyte space sequences are trimmed at both ends like ASCII ones, while the space inside is
  // kept.
  EXPECT_EQ(TrimSpace("\xc2\xa0x y\xe2\x80\xa8"), "x y");
  EXPECT_EQ(TrimSpace("\xe2\x80\xa7"), "\xe2\x80\xa7");  // not a space
  auto missing = ToString(dir / "none");
  EXPECT_FALSE(missing.ok());
  // A failing read must name the path in its message.
  EXPECT_NE(missing.status().message().find(dir / "none"), std::string::npos);
}

TEST(FileHelpers, IsExistAndEnsureDir) {
  TempDir dir;
  EXPECT_TRUE(IsExist(dir.path()));
  EXPECT_FALSE(IsExist(dir / "none"));
  ASSERT_TRUE(EnsureDir(dir / "a/b/c").ok());
  EXPECT_TRUE(EnsureDir(dir / "a/b/c").ok());  // existing is fine
  WriteFile(dir / "file", "");
  // A path that runs through a regular file fails. So does a path that is itself a regular file
  // rather than a folder, even though it exists.
  EXPECT_FALSE(EnsureDir(dir / "file/sub").ok());
  EXPECT_FALSE(EnsureDir(dir / "file").ok());
  if (::geteuid() != 0) {  // root may search any directory
    // With no search permission on "a", "a/b" cannot be looked up, and IsExist answers false. The
    // mode is put back right after.
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0), 0);
    EXPECT_FALSE(IsExist(dir / "a/b"));
    ::chmod((dir / "a").c_str(), 0755);
  }
}

TEST(FileOpenForWrite, CreatesWithTheModeAppendsAndIsCloseOnExec) {
  TempDir dir;
  std::string path = dir / "written";
  // The umask is cleared around the open so the file gets exactly the mode asked for. With a umask
  // of 077, 0640 would come out as 0600.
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

  // Opening the existing file again appends, so the first line is still in front of the second.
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
    // The caller opens the link's name, while the real target sits beside it.
    std::string target = dir / "target", link = dir / "1700000001";
    if (c.targetExists) WriteFile(target, content);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // errno is cleared first, so a value left over from an earlier call cannot pass the ELOOP
    // check.
    errno = 0;
    int fd = OpenForWrite(link, c.flags, 0600);
    int err = errno;
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(fd, -1) << c.what;
    // ELOOP is the errno open reports when it refuses to follow a symbolic link in the last
    // element.
    EXPECT_EQ(err, ELOOP) << c.what;
    if (c.targetExists) {
      EXPECT_EQ(agent::testing::ReadFile(target), content) << c.what;
    } else {
      // For a missing target, the open must not create the file through the link.
      EXPECT_FALSE(IsExist(target)) << c.what;
    }
  }
}

TEST(FileOpenForWrite, WhatIsNoRegularFileIsNeitherWaitedOnNorTaken) {
  TempDir dir;
  std::vector<std::pair<std::string, int>> names = {{dir / "fifo", S_IFIFO}};
  if (::geteuid() == 0) names.push_back({dir / "device", S_IFCHR});  // a node of /dev/null
  for (const auto& [path, kind] : names)
    ASSERT_EQ(::mknod(path.c_str(), kind | 0666, kind == S_IFCHR ? makedev(1, 3) : 0), 0) << path;
  for (const auto& [path, kind] : names) {
    // Each flag set is tried, including O_RDWR. On a FIFO, O_RDWR would not wait for a reader, yet
    // it must be refused all the same.
    for (int flags : {O_WRONLY | O_APPEND, O_RDWR | O_APPEND, O_RDWR | O_TRUNC}) {
      SCOPED_TRACE(path + " " + std::to_string(flags));
      // Opened for writing alone, a FIFO without a reader would hold the caller for good.
      auto open = std::async(std::launch::async, [&] {
        errno = 0;
        int fd = OpenForWrite(path, flags, 0600);
        return std::make_pair(fd, errno);
      });
      // If the open still waits after 20 seconds, opening the FIFO once for reading lets it
      // through. That way get() returns and the case fails instead of hanging the test.
      if (open.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waits";
        ::close(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      }
      auto [fd, err] = open.get();
      if (fd >= 0) ::close(fd);
      EXPECT_EQ(fd, -1);
      // ENXIO is required for every node kind and flag set here.
      EXPECT_EQ(err, ENXIO);
    }
  }
}

TEST(FileCheckAgentDir, RefusesFoldersAnotherUserCanSteer) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving folders and links to another user needs root";
  constexpr uid_t kUser = agent::testing::kNobodyUid;
  // One element of a layout below the temporary directory ("@" in texts): a folder, or a link
  // to `target`, with its owner and (for folders) its mode.
  struct Node {
    const char* path;
    const char* target;  // nullptr: a folder
    uid_t owner = 0;
    // Folders default to root's 0755.
    mode_t mode = 0755;
  };
  struct Case {
    const char* what;
    std::vector<Node> layout;
    const char* check;  // the folder checked, below the temporary directory
    const char* err;    // a part of the refusal; empty: accepted
  } cases[] = {
      {"root's folder", {{"d", nullptr}}, "d", ""},
      {"a group may write it", {{"d", nullptr, 0, 0775}}, "d", ""},
      {"nothing there yet", {}, "d/log", ""},
      {"root's link to root's folder", {{"t", nullptr}, {"d", "@/t"}}, "d", ""},
      {"root's relative link to root's folder", {{"t", nullptr}, {"a", nullptr}, {"a/d", "../t"}}, "a/d/", ""},
      {"a user's folder", {{"d", nullptr, kUser}}, "d", "owned by uid 65534, not by root or the agent's uid 0"},
      {"a user's folder above",
       {{"d", nullptr, kUser}, {"d/log", nullptr}},
       "d/log",
       "reached through a folder @/d owned by uid 65534"},
      {"the folder writable by every user", {{"d", nullptr, 0, 0777}}, "d", "writable by others (mode 0777)"},
      {"the folder sticky but writable by every user",
       {{"d", nullptr, 0, 01777}},
       "d",
       "writable by others (mode 1777)"},
      {"a user's link in its place",
       {{"t", nullptr}, {"d", "@/t", kUser}},
       "d",
       "reached through a link @/d owned by uid 65534, not by root"},
      {"a user's link in its place, trailing slashes",
       {{"t", nullptr}, {"d", "@/t", kUser}},
       "d//",
       "reached through a link @/d owned by uid 65534"},
      {"a user's link leading nowhere", {{"d", "@/nowhere", kUser}}, "d", "reached through a link @/d owned by uid"},
      {"a user's link above a folder still to be made",
       {{"t", nullptr}, {"d", "@/t", kUser}},
       "d/log/sub",
       "reached through a link @/d owned by uid 65534"},
      {"root's link to a user's folder", {{"t", nullptr, kUser}, {"d", "@/t"}}, "d", "owned by uid 65534"},
      {"root's link above, to a user's folder",
       {{"t", nullptr, kUser}, {"t/log", nullptr}, {"d", "@/t"}},
       "d/log",
       "reached through a folder @/t owned by uid 65534"},
      {"root's link into a user's folder holding the user's link to root's folder",
       {{"root", nullptr}, {"u", nullptr, kUser}, {"u/x", "@/root", kUser}, {"d", "@/u/x"}},
       "d",
       "reached through a folder @/u owned by uid 65534"},
      {"root's link into a sticky shared folder holding a user's link to root's folder",
       {{"root", nullptr}, {"shared", nullptr, 0, 01777}, {"shared/x", "@/root", kUser}, {"d", "@/shared/x"}},
       "d",
       "reached through a link @/shared/x owned by uid 65534"},
      {"a folder writable by every user on the way",
       {{"w", nullptr, 0, 0777}, {"w/d", nullptr}},
       "w/d",
       "reached through a folder @/w writable by others (mode 0777)"},
      {"root's folder in a sticky folder writable by every user",
       {{"w", nullptr, 0, 01777}, {"w/d", nullptr}},
       "w/d",
       ""},
      {"a user's folder in a sticky folder writable by every user",
       {{"w", nullptr, 0, 01777}, {"w/d", nullptr, kUser}},
       "w/d",
       "owned by uid 65534"},
      {"root's link on the way out and back over \"..\"",
       {{"a", nullptr}, {"a/b", nullptr}, {"l", "a/b/../b"}},
       "l/c",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    // Replaces the first "@" in a text with the temporary directory's path. This lets link targets
    // and expected messages name absolute paths known only at run time.
    auto at = [&](std::string text) {
      if (size_t mark = text.find('@'); mark != std::string::npos) text.replace(mark, 1, tmp.path());
      return text;
    };
    for (const Node& n : c.layout) {
      const std::string path = tmp / n.path;
      if (n.target == nullptr) {
        // The folder is made as 0700 and then chmod'ed, so its final mode, sticky bit included,
        // does not depend on the umask.
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), n.mode), 0);
      } else {
        ASSERT_EQ(::symlink(at(n.target).c_str(), path.c_str()), 0) << path;
      }
      // lchown changes the link itself rather than what it points at, and gives the group the same
      // id as the owner.
      ASSERT_EQ(::lchown(path.c_str(), n.owner, n.owner), 0);
    }
    Status got = CheckAgentDir(tmp / c.check);
    // An empty err means the case must be accepted, and a refusal is printed if it is not.
    if (*c.err == 0) {
      EXPECT_TRUE(got.ok()) << got.message();
      continue;
    }
    ASSERT_FALSE(got.ok());
    // Only part of the refusal text is matched, with its "@" turned into the real path.
    EXPECT_THAT(got.message(), ::testing::HasSubstr(at(c.err)));
  }
}

TEST(FileCheckAgentDir, ARelativePathStartsAtTheWorkingDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempDir tmp;
  ASSERT_EQ(::mkdir((tmp / "u").c_str(), 0755), 0);
  ASSERT_EQ(::chown((tmp / "u").c_str(), agent::testing::kNobodyUid, agent::testing::kNobodyUid), 0);
  ASSERT_EQ(::mkdir((tmp / "u/log").c_str(), 0755), 0);
  // The working directory is saved, and all three checks run before it is restored, so that their
  // relative paths start inside tmp/u.
  std::string cwd(PATH_MAX, '\0');
  ASSERT_NE(::getcwd(cwd.data(), cwd.size()), nullptr);
  ASSERT_EQ(::chdir((tmp / "u").c_str()), 0);
  // From inside u, "log" and "../u/log" are both reached through u, a folder owned by another uid.
  // ".." is tmp itself, reached without passing through u.
  Status inside = CheckAgentDir("log"), above = CheckAgentDir("../u/log"), out = CheckAgentDir("..");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  // The message names u by its absolute path, which shows the relative "log" was resolved from the
  // working directory.
  EXPECT_THAT(inside.message(), ::testing::HasSubstr("reached through a folder " + tmp.path() + "/u owned by uid"));
  EXPECT_FALSE(above.ok());
  EXPECT_TRUE(out.ok()) << out.message();
}

}  // namespace
}  // namespace agent::common
