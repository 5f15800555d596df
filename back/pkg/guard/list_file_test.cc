/*
 * Drives ReadList and Reloaded on a real file in a temporary directory, with a fake clock in place
 * of waiting and a file-system wrapper that can be told to fail an open. Diagnostics are
 * redirected into a string, so the exact error lines can be compared. The reload test rewrites the
 * file, advances the clock and then calls Current, because a later read happens only inside that
 * call.
 */
#include "back/pkg/guard/list_file.h"

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/diag.h"
#include "platform/os/fake.h"
#include "platform/os/temp_dir.h"

namespace guard {
namespace {

using namespace std::chrono_literals;

// The order of the members matters: `path` needs `temp`, `scheduler` needs `clock`, and `failures`
// needs both. A list made by list() keeps references to `files`, `clock` and `failures`, so it
// must not outlive the fixture.
class ListFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetSink([this](std::string_view text) { reported += text; });
  }
  // The sink captures `this`, so it must be replaced before the fixture is destroyed.
  void TearDown() override { base::SetSink({}); }

  // Replaces the old contents. The temporary stream closes at the end of the statement, so the
  // text is written out before the next read.
  void write(const std::string& text) { std::ofstream(path) << text; }

  // A list whose parse refuses the entry "bad".
  Reloaded<std::vector<std::string>> list() {
    // Built directly in the return statement: Reloaded holds a mutex and can be neither copied nor
    // moved.
    return Reloaded<std::vector<std::string>>(
        path,
        [](const std::vector<std::string>& entries)
            -> base::Result<std::vector<std::string>> {
          for (const auto& e : entries) {
            if (e == "bad") return base::Fail("bad entry");
          }
          return entries;
        },
        files, clock, 10s, failures);
  }

  os::TempDir temp{"list_file_test"};
  const std::string path = temp.Path() + "/list";
  os::FaultyFiles files{os::RealFiles()};
  os::FakeClock clock;
  os::FakeScheduler scheduler{clock};
  os::ReportLimit failures{"list", 1000, clock, scheduler};
  std::string reported;
};

TEST_F(ListFileTest, EntriesAreTrimmedLinesWithoutCommentsOrBlanks) {
  write("# blocked\n  a.example \n\n\tb.example\r\n#c.example\nlast");
  const auto entries = ReadList(files, path);
  ASSERT_TRUE(entries.has_value()) << entries.error().message;
  EXPECT_EQ(*entries,
            (std::vector<std::string>{"a.example", "b.example", "last"}));
}

TEST_F(ListFileTest, FilesThatCannotBeUsed) {
  struct Case {
    const char* name;
    std::string contents;  // written unless empty
    std::string error;
  };
  const Case cases[] = {
      {"missing", "", "open " + path + ": no such file or directory"},
      {"one byte too large", std::string(MaxListBytes + 1, 'a'),
       path + ": larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case wrote, so that the case with empty contents finds no file.
    std::filesystem::remove(path);
    if (!c.contents.empty()) write(c.contents);
    const auto entries = ReadList(files, path);
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error().message, c.error);
  }
  write(std::string(MaxListBytes, 'a'));
  EXPECT_TRUE(ReadList(files, path).has_value()) << "exactly the bound";
}

TEST_F(ListFileTest, ReadAgainOnlyWhenDueAndKeptWhenTheNewOneFails) {
  write("a\n");
  auto l = list();
  EXPECT_EQ(l.Current(), nullptr) << "before Load";
  ASSERT_TRUE(l.Load().has_value());
  write("b\n");
  // Load set the next read 10s ahead. After 9s the old list stands; after 10s the read is due, as
  // Current compares with >=.
  clock.Advance(9s);
  EXPECT_EQ(*l.Current(), std::vector<std::string>{"a"}) << "not due yet";
  clock.Advance(1s);
  EXPECT_EQ(*l.Current(), std::vector<std::string>{"b"}) << "due";

  write("bad\n");
  // A failed read also moves the due time on by 10s, so each step below needs its own advance
  // before the file is tried again.
  clock.Advance(10s);
  EXPECT_EQ(*l.Current(), std::vector<std::string>{"b"});
  EXPECT_EQ(reported, "ERROR: cannot read list \"" + path + "\": " + path +
                          ": bad entry\n");
  reported.clear();
  files.openFault = [](const std::string& p) {
    return std::optional<base::Error>(base::Fail("open " + p + ": EIO"));
  };
  clock.Advance(10s);
  EXPECT_EQ(*l.Current(), std::vector<std::string>{"b"});
  EXPECT_EQ(reported, "ERROR: cannot read list \"" + path + "\": open " + path +
                          ": EIO\n");
  files.openFault = nullptr;
  write("c\n");
  clock.Advance(10s);
  EXPECT_EQ(*l.Current(), std::vector<std::string>{"c"}) << "mended";
}

TEST_F(ListFileTest, LoadFailsOnABadFirstFile) {
  write("bad\n");
  auto l = list();
  const auto loaded = l.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, path + ": bad entry");
  // Load returned before it stored a value, and without one Current gives null and does not try
  // the file.
  EXPECT_EQ(l.Current(), nullptr);
}

}  // namespace
}  // namespace guard
