// The installed host's own log: where it lies, and that opening it follows
// no link and takes no folder or file of someone else's. These run in the
// test's process (root, where the ownership cases matter: root given another
// user's home must not write there).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "host/log_file.h"
#include "host/platform.h"
#include "support/support.h"

namespace qv::host {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;  // type and permission bits
}

TEST(LogPlace, OnlyTheInstalledFoldersCount) {
  for (const std::string& dir : InstalledHostDirs()) {
    EXPECT_TRUE(IsInstalled(dir + "/quorvane")) << dir;
    EXPECT_FALSE(IsInstalled(dir + "/bin/quorvane")) << dir;
    EXPECT_FALSE(IsInstalled(dir)) << dir;
  }
  EXPECT_FALSE(IsInstalled(QV_HOST_BIN));
  EXPECT_FALSE(IsInstalled(""));
  EXPECT_FALSE(IsInstalled("quorvane"));
}

class UserLog : public ::testing::Test {
 protected:
  // The log under `base`, in the folders a Linux home has.
  Result<int> Open() { return OpenUserLog(UserLogDir{home_.path(), {".local", "state", "quorvane"}}, kLogFileName); }
  std::string Folder() const { return home_ / ".local/state/quorvane"; }
  std::string File() const { return Folder() + "/" + kLogFileName; }
  void Append(const std::string& line) {
    auto fd = Open();
    ASSERT_TRUE(fd.ok()) << fd.error.message();
    ASSERT_EQ(::write(fd.value, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd.value);
  }

  TempDir home_, elsewhere_;
};

TEST_F(UserLog, MakesPrivateFoldersAndFileAndAppends) {
  const mode_t mask = ::umask(0);  // the modes are the host's own choice
  Append("one\n");
  Append("two\n");
  ::umask(mask);
  EXPECT_EQ(test::ReadFile(File()), "one\ntwo\n");
  for (const char* dir : {".local", ".local/state", ".local/state/quorvane"}) {
    EXPECT_EQ(ModeOf(home_ / dir), S_IFDIR | 0700) << dir;
  }
  EXPECT_EQ(ModeOf(File()), S_IFREG | 0600);
}

TEST_F(UserLog, KeepsFoldersTheUserAlreadyHas) {
  fs::create_directories(home_ / ".local/state");
  fs::permissions(home_ / ".local", fs::perms(0755));
  Append("line\n");
  EXPECT_EQ(ModeOf(home_ / ".local"), S_IFDIR | 0755);
  EXPECT_EQ(ModeOf(Folder()), S_IFDIR | 0700);
}

// Whatever stands in the way, the open fails with a message naming the
// place, and nothing is written anywhere a link points.
TEST_F(UserLog, FollowsNoLinkBelowTheHome) {
  const std::string target = elsewhere_ / "target";
  test::WriteFile(target, "");
  const std::string target_dir = elsewhere_.path();
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* names;  // what the error names
  } cases[] = {
      {"link for a folder", [&] { fs::create_directory_symlink(target_dir, home_ / ".local"); }, "/.local: "},
      {"link for the log's folder",
       [&] {
         fs::create_directories(home_ / ".local/state");
         fs::create_directory_symlink(target_dir, Folder());
       },
       "/quorvane: "},
      {"link for the file",
       [&] {
         fs::create_directories(Folder());
         fs::create_symlink(target, File());
       },
       "/kestrane-scale-log.txt: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".local");
    c.plant();
    auto fd = Open();
    EXPECT_FALSE(fd.ok());
    EXPECT_NE(fd.error.message().find(c.names), std::string::npos) << fd.error.message();
    EXPECT_EQ(test::ReadFile(target), "");
    EXPECT_FALSE(fs::exists(target_dir + "/" + kLogFileName));
    EXPECT_FALSE(fs::exists(target_dir + "/quorvane"));
  }
}

TEST_F(UserLog, RefusesWhatIsNotTheUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
  // A home that is another user's (root started with that user's HOME):
  // nothing is made in it.
  ASSERT_EQ(::chown(home_.path().c_str(), test::kNobody, test::kNobody), 0);
  auto fd = Open();
  EXPECT_FALSE(fd.ok());
  EXPECT_EQ(fd.error.message(), "open " + home_.path() + ": belongs to user " + std::to_string(test::kNobody) +
                                    ", not to user 0");
  EXPECT_FALSE(fs::exists(home_ / ".local"));
  ASSERT_EQ(::chown(home_.path().c_str(), 0, 0), 0);

  // A folder on the way, or the file, of another user's.
  for (const std::string& theirs : {home_ / ".local/state", File()}) {
    SCOPED_TRACE(theirs);
    fs::remove_all(home_ / ".local");
    fs::create_directories(Folder());
    if (theirs == File()) test::WriteFile(File(), "");
    ASSERT_EQ(::chown(theirs.c_str(), test::kNobody, test::kNobody), 0);
    fd = Open();
    EXPECT_FALSE(fd.ok());
    EXPECT_EQ(fd.error.message().rfind("open " + theirs + ": belongs to user", 0), 0u) << fd.error.message();
    EXPECT_EQ(test::ReadFile(File()), "");
  }
}

TEST_F(UserLog, APipeInTheFilesPlaceNeitherBlocksNorIsUsed) {
  fs::create_directories(Folder());
  ASSERT_EQ(::mkfifo(File().c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  auto fd = Open();  // no reader: would block without O_NONBLOCK
  EXPECT_FALSE(fd.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // With a reader it opens, and is still refused.
  const int reader = ::open(File().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fd = Open();
  ::close(reader);
  EXPECT_FALSE(fd.ok());
  EXPECT_EQ(fd.error.message(), "open " + File() + ": not a regular file");
}

TEST_F(UserLog, AMissingHomeIsAnError) {
  auto fd = OpenUserLog(UserLogDir{home_ / "gone", {"quorvane"}}, kLogFileName);
  EXPECT_FALSE(fd.ok());
  EXPECT_EQ(fd.error.message(), "open " + (home_ / "gone") + ": no such file or directory");
}

}  // namespace
}  // namespace qv::host
