#include "platform/os/file.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  const std::string dir = temp.Path();
};

TEST_F(FileTest, CreateTruncatesWithPermissionsFromUmask) {
  const std::string path = dir + "/a.png";
  std::ofstream(path) << "old content that is longer";
  const mode_t old = ::umask(022);
  auto w = RealFiles().Create(path);
  ::umask(old);
  ASSERT_TRUE(w.has_value()) << w.error().message;
  const std::uint8_t bytes[] = {'n', 'e', 'w'};
  auto n = (*w)->Write(bytes);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3);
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

  auto reader = RealFiles().Open(dir);
  ASSERT_TRUE(reader.has_value());
  std::uint8_t buf[16];
  auto got = (*reader)->Read(buf);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "read " + dir + ": is a directory");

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

  auto notEmpty = RealFiles().Remove(dir);  // a directory: not NotFound
  ASSERT_FALSE(notEmpty);
  EXPECT_EQ(notEmpty.error().code, base::Code::Failed);
}

TEST(JoinPathTest, NormalisesLexically) {
  struct Case {
    std::string_view dir, name, want;
  };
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
