/*
 * Checks the real file operations against a temporary folder made for each test, and JoinPath
 * against a table of strings without touching the disk. Files are set up and read back with the
 * standard library, so a fault in the code under test cannot hide itself. Error texts are compared
 * whole, which pins the operation name, the path and the system text together.
 */
#include "platform/os/file.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/temp_dir.h"

namespace os {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir temp{"file_test"};
  // Initialised from `temp`, so it must stay declared after it.
  const std::string dir = temp.Path();
};

TEST_F(FileTest, CreateTruncatesWithPermissionsFromUmask) {
  const std::string path = dir + "/a.png";
  // Longer than the new content, so a missing truncation would leave a visible tail.
  std::ofstream(path) << "old content that is longer";
  const mode_t old = ::umask(022);
  auto w = RealFiles().Create(path);
  ::umask(old);
  ASSERT_TRUE(w.has_value()) << w.error().message;
  const std::uint8_t bytes[] = {'n', 'e', 'w'};
  auto n = (*w)->Write(bytes);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3);
  // Destroys the Writer inside the result, which closes the descriptor before the file is read
  // back.
  w->reset();
  EXPECT_EQ(read(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(FileTest, ErrorsNameTheOperationAndPath) {
  auto missing = RealFiles().Open(dir + "/none.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, base::Code::NotFound);
  EXPECT_EQ(missing.error().message,
            "open " + dir + "/none.conf: no such file or directory");

  // A folder can be opened read-only; only the read fails, which brings the test to the error path
  // of Read.
  auto reader = RealFiles().Open(dir);
  ASSERT_TRUE(reader.has_value());
  std::uint8_t buf[16];
  auto got = (*reader)->Read(buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "read " + dir + ": is a directory");

  // O_CREAT makes only the last element of a path, so the missing parent folders give ENOENT.
  auto create = RealFiles().Create(dir + "/no/such/dir.png");
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().message,
            "open " + dir + "/no/such/dir.png: no such file or directory");
}

TEST_F(FileTest, RemoveTellsMissingApart) {
  const std::string path = dir + "/x.png";
  std::ofstream(path) << "x";
  EXPECT_TRUE(RealFiles().Remove(path).has_value());
  auto again = RealFiles().Remove(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, base::Code::NotFound);

  // unlink refuses a folder with an error that codeOf leaves to its default.
  auto notEmpty = RealFiles().Remove(dir);  // a directory: not NotFound
  ASSERT_FALSE(notEmpty);
  EXPECT_EQ(notEmpty.error().code, base::Code::Failed);
}

TEST_F(FileTest, ListFilesGivesRegularFilesWithTheirModificationTimes) {
  std::ofstream(dir + "/a.png") << "a";
  // Of the four entries, the dot file and a.png count; the folder and the link must be left out
  // although their names end in .png.
  std::ofstream(dir + "/.hidden") << "h";
  fs::create_directory(dir + "/folder.png");
  fs::create_symlink(dir + "/a.png", dir + "/link.png");
  // Five hours back, so the time of creation cannot pass for the right answer.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(5);
  fs::last_write_time(dir + "/a.png", when);

  auto listed = ListFiles(dir);
  ASSERT_TRUE(listed) << listed.error().message;
  std::map<std::string, std::chrono::system_clock::time_point> got;
  for (const FileEntry& e : *listed) got[e.Name] = e.Modified;
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got.count("a.png"), 1u);
  EXPECT_EQ(got.count(".hidden"), 1u);
  // The file clock may count from another epoch, so the time is converted before both sides are
  // compared in whole microseconds.
  const auto expected = std::chrono::file_clock::to_sys(when);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(
                got["a.png"].time_since_epoch()),
            std::chrono::duration_cast<std::chrono::microseconds>(
                expected.time_since_epoch()));
}

TEST_F(FileTest, ListFilesFailuresNameTheOperationAndFolder) {
  std::ofstream(dir + "/plain") << "x";
  struct Case {
    std::string path;
    std::string message;
    base::Code code;
  } cases[] = {
      {dir + "/missing", "open " + dir + "/missing: no such file or directory",
       base::Code::NotFound},
      {dir + "/plain", "open " + dir + "/plain: not a directory",
       base::Code::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto listed = ListFiles(c.path);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message, c.message);
    EXPECT_EQ(listed.error().code, c.code);
  }
}

TEST(JoinPathTest, NormalisesLexically) {
  struct Case {
    std::string_view dir, name, want;
  };
  // "a/b/.." joins to "a/b/../abc.png", where ".." takes "b" away. In "../up" nothing comes before
  // the "..", so it stays, while "/.." cannot climb above the root.
  const Case cases[] = {
      {"/var/www/captcha", "abc.png", "/var/www/captcha/abc.png"},
      {"/var/www/captcha/", "abc.png", "/var/www/captcha/abc.png"},
      {"/var//www/./captcha", "abc.png", "/var/www/captcha/abc.png"},
      {"images", "abc.png", "images/abc.png"},
      {"./images/", "abc.png", "images/abc.png"},
      {".", "abc.png", "abc.png"},
      {"a/b/..", "abc.png", "a/abc.png"},
      {"../up", "abc.png", "../up/abc.png"},
      {"/..", "abc.png", "/abc.png"},
      {"/", "abc.png", "/abc.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir));
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want);
  }
}

}  // namespace
}  // namespace os
