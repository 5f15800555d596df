// Its own program, so that the library starts here for the first time: the
// speech needs no audio output, and starting it leaves nothing in the home
// or temporary folders (a sound server's client would make its folders
// there, or complain that it cannot).
#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/speech/speech.h"

namespace speech {
namespace {

namespace fs = std::filesystem;

TEST(SpeechDeviceTest, SpeakingOpensNoAudioOutput) {
  const fs::path top = fs::path(::testing::TempDir()) /
                       ("speech-device-" + std::to_string(::getpid()));
  const fs::path home = top / "home";
  const fs::path tmp = top / "tmp";
  fs::create_directories(home);
  fs::create_directories(tmp);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("PULSE_SERVER");

  ::testing::internal::CaptureStderr();
  const auto said = Say("en", "4");
  const std::string err = ::testing::internal::GetCapturedStderr();
  const bool homeEmpty = fs::is_empty(home);
  const bool tmpEmpty = fs::is_empty(tmp);
  fs::remove_all(top);
  ASSERT_TRUE(said) << said.error().message;
  EXPECT_EQ(err, "");
  EXPECT_TRUE(homeEmpty);
  EXPECT_TRUE(tmpEmpty);
}

}  // namespace
}  // namespace speech
