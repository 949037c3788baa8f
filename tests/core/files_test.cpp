/*
 * Runs the file helpers against the real file system and checks the outcome with plain system
 * calls. Tests take a testing::TempDir and build paths below it, so they share no files. Expected
 * failures are compared by error code or message, since callers must tell a missing file from
 * other errors. The descriptor test asks the kernel whether a number is still open instead of
 * relying on UniqueFd's own answer.
 */
#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace orvane {
namespace {

// A failed stat gives 0, so a missing path fails the comparison with 0755. The mask drops the file
// type bits and keeps setuid, setgid and sticky.
mode_t permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Files, MakeDirectoriesCreatesEveryMissingLevelWith0755) {
  testing::TempDir dir;
  // The umask belongs to the whole process. It goes back before the first ASSERT, which could
  // leave the test early.
  mode_t old_mask = ::umask(022);
  auto made = makeDirectories(dir.file("a/b/c"));
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(permissions(dir.file("a")), 0755u);
  EXPECT_EQ(permissions(dir.file("a/b/c")), 0755u);
  // Existing directories (and an empty path) are fine.
  EXPECT_TRUE(makeDirectories(dir.file("a/b")));
  EXPECT_TRUE(makeDirectories(""));
}

TEST(Files, MakeDirectoriesRefusesAFileInTheWay) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFileDurably(dir.file("plain"), "x"));
  auto made = makeDirectories(dir.file("plain/sub"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "mkdir " + dir.file("plain") + ": Not a directory");
}

TEST(Files, ReadFileMarksOnlyAMissingFileAsNotFound) {
  testing::TempDir dir;
  auto missing = readFile(dir.file("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, kErrorFileNotFound);
  EXPECT_EQ(missing.error().message.rfind("open " + dir.file("none") + ": ", 0), 0u);

  auto directory = readFile(dir.path());  // opens, but cannot be read
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().code, "");
}

TEST(Files, OverwriteFileReplacesTheContentOfAnExistingFileOnly) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFileDurably(dir.file("f"), "a longer old content"));
  ASSERT_TRUE(overwriteFile(dir.file("f"), "new"));
  EXPECT_EQ(readFile(dir.file("f")).value_or(""), "new");
  EXPECT_FALSE(overwriteFile(dir.file("absent"), "x"));
  // The failed overwrite must not have created the file.
  EXPECT_EQ(::access(dir.file("absent").c_str(), F_OK), -1);
}

TEST(Files, UniqueFdClosesWhatItOwnsExactlyOnce) {
  testing::TempDir dir;
  int raw = -1;
  {
    UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    UniqueFd moved = std::move(fd);
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  // Nothing opens a descriptor in between, so the number cannot have been reused.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed by the owner's end

  UniqueFd released(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC));
  int kept = released.release();
  released.reset();
  EXPECT_NE(::fcntl(kept, F_GETFD), -1);  // release gave up ownership
  ::close(kept);
}

}  // namespace
}  // namespace orvane
