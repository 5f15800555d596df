// The preview tool run as the operator runs it, on a temporary folder.
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/temp_dir.h"
#include "platform/png/png_testing.h"

namespace {

namespace fs = std::filesystem;

struct run {
  int status;
  std::string out;
  std::string err;
};

class PreviewTest : public ::testing::Test {
 protected:
  // Runs the tool with `args` (trusted test text, passed through the shell),
  // with the environment settings `env` ("NAME=value ...") in front.
  run start(const std::string& args, const std::string& env = "") {
    const std::string errPath = dir + "/stderr";
    const std::string command =
        env + " " + std::string(PREVIEW_BINARY) + " " + args + " 2>" + errPath;
    run r{};
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return {-1, "", "popen failed"};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
      r.out.append(buf, n);
    const int raw = ::pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = read(errPath);
    return r;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  os::TempDir temp{"preview_test"};
  const std::string dir = temp.Path();
};

TEST_F(PreviewTest, WritesTheAskedPicturesAndListsTheirDigits) {
  const std::string folder = dir + "/new/folder";
  const run r = start("-n 3 -width 100 -height 40 -length 4 -out " + folder);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  std::istringstream lines(r.out);
  std::string path, digits;
  int listed = 0;
  while (lines >> path >> digits) {
    SCOPED_TRACE(path);
    ++listed;
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(folder));
    EXPECT_EQ(fs::path(path).filename().string().size(), 20u + 4u);
    EXPECT_EQ(digits.size(), 4u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
    const std::string bytes = read(path);
    auto png = png::DecodeForTest(
        std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_TRUE(png.has_value()) << png.error().message;
    EXPECT_EQ(png->width, 100u);
    EXPECT_EQ(png->height, 40u);
    EXPECT_EQ(png->colorType, 3);
  }
  EXPECT_EQ(listed, 3);
  EXPECT_EQ(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
      3);
}

TEST_F(PreviewTest, RefusesBadSettingsBeforeWritingAnything) {
  struct Case {
    std::string args;
    int status;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {"-width 15", 2, "ERROR: -width must be at least 16, not 15\n"},
      {"-height 8", 2, "ERROR: -height must be at least 16, not 8\n"},
      {"-n 0", 2, "ERROR: -n must be at least 1, not 0\n"},
      {"-length 0", 2, "ERROR: -length must be at least 1, not 0\n"},
      {"-n ten", 2, "ERROR: -n needs a whole number, not \"ten\"\n"},
      {"-width 240px", 2,
       "ERROR: -width needs a whole number, not \"240px\"\n"},
      {"-noise maybe", 2, "ERROR: -noise needs true or false, not \"maybe\"\n"},
      {"-audio no-such-voice", 2,
       "ERROR: -audio needs an installed espeak-ng voice, not "
       "\"no-such-voice\"\n"},
      {"-colour red", 2, ""},
      {"-h", 0, "Usage of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string folder = dir + "/out";
    const run r = start(c.args + " -out " + folder);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_FALSE(fs::exists(folder));
  }
}

}  // namespace

namespace {

// One digit a picture and a solver that always says 7: about one picture in
// ten is read, far from none and from every one. The PATH holds no
// tesseract, whose 200 runs would take minutes; echo and true are the
// shell's own.
TEST_F(PreviewTest, AuditTellsEachAttackersRateAndFailsAboveTheMaximum) {
  struct Case {
    const char* name;
    std::string maxRate;
    int status;
  };
  const Case cases[] = {
      {"below the maximum", "0.5", 0},
      {"above the maximum", "0.01", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const run r = start("-audit 200 -length 1 -width 40 -height 20 -out " +
                            dir + "/audit -solver-cmd 'echo 7; true' " +
                            "-max-solve-rate " + c.maxRate,
                        "PATH=/nonexistent");
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    const auto at = r.out.find("solver-cmd: ");
    ASSERT_EQ(at, 0u) << "the only attacker: " << r.out;
    int solved = 0;
    double rate = 0, low = 0, high = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at,
                          "solver-cmd: %d of 200 read, %lf %% (95 %% interval "
                          "%lf-%lf %%)\n",
                          &solved, &rate, &low, &high),
              4)
        << r.out;
    EXPECT_GT(solved, 2);
    EXPECT_LT(solved, 60);
    EXPECT_NEAR(rate, solved / 2.0, 0.05);
    EXPECT_LT(low, rate);
    EXPECT_GT(high, rate);
  }
}

TEST_F(PreviewTest, AuditFlagsAreChecked) {
  EXPECT_EQ(start("-audit x").status, 2);
  EXPECT_EQ(start("-audit 5 -max-solve-rate 1.5 -solver-cmd true").status, 2);
  EXPECT_EQ(start("-audit 5 -max-solve-rate abc -solver-cmd true").status, 2);
}

}  // namespace
