#include "back/pkg/captcha/audio.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "back/pkg/captcha/captcha.h"
#include "back/pkg/conf/conf.h"
#include "captchaengine/captcha.h"
#include "captchaengine/random.h"
#include "captchaengine/store.h"
#include "platform/base/diag.h"
#include "platform/http/fake.h"
#include "platform/os/fake.h"
#include "platform/os/file.h"
#include "platform/os/temp_dir.h"

namespace captcha {
namespace {

namespace fs = std::filesystem;

class AudioHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    conf::Conf.CaptchaAudioVoice = "en";
    ASSERT_TRUE(SetupAudio());
  }
  void SetUp() override {
    conf::Conf.CaptchaDirectory = dir.Path();
    conf::Conf.CaptchaLength = 6;
    captchaengine::SetCustomStore(captchaengine::NewMemoryStore(
        captchaengine::CollectNum, std::chrono::hours(1)));
    base::SetSink([this](std::string_view text) { errors += text; });
  }
  void TearDown() override { base::SetSink(nullptr); }

  // The answer to `method` with `body`, through `files`.
  http::ResponseWriter call(std::string method, std::string body,
                            os::FileSystem& files = os::RealFiles()) {
    http::FakeRequest r(std::move(method), "/api/captcha/audio",
                        std::move(body));
    http::ResponseWriter w;
    handleAudio(w, *r, files);
    return w;
  }

  os::TempDir dir{"audio-handler"};
  std::string errors;
};

TEST_F(AudioHandlerTest, WritesTheSoundAndLeavesTheChallengeOpen) {
  const std::string id = captchaengine::NewLen(6);
  const auto w = call("POST", R"({"captchaId":")" + id + R"("})");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), R"({"success":true,"id":")" + id + R"("})");
  const fs::path file = fs::path(dir.Path()) / (id + ".wav");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_GT(fs::file_size(file), 1000u);
  EXPECT_FALSE(captchaengine::globalStore->Get(id, false).empty());
  EXPECT_EQ(errors, "");
}

TEST_F(AudioHandlerTest, AnswersByRequest) {
  const std::string id = captchaengine::NewLen(6);
  struct Case {
    const char* name;
    std::string method, body;
    int status;
  };
  const Case cases[] = {
      {"other method", "GET", R"({"captchaId":")" + id + R"("})", 405},
      {"lower-case method", "post", R"({"captchaId":")" + id + R"("})", 405},
      {"unknown id", "POST", R"({"captchaId":"AAAAAAAAAAAAAAAAAAAA"})", 418},
      {"path in the id", "POST", R"({"captchaId":"../../etc/passwd"})", 418},
      {"empty id", "POST", R"({"captchaId":""})", 418},
      {"key in other case", "POST", R"({"CAPTCHAID":")" + id + R"("})", 200},
      {"not JSON", "POST", "captchaId=" + id, 400},
      {"not an object", "POST", R"([")" + id + R"("])", 400},
      {"number id", "POST", R"({"captchaId":12})", 400},
      {"no id", "POST", R"({})", 400},
      {"deep nesting", "POST", std::string(100000, '['), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.method, c.body).Status(), c.status);
  }
  // Only the right requests wrote a file, and only the id's.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()),
                          fs::directory_iterator()),
            1);
}

TEST_F(AudioHandlerTest, WriteFailuresAnswer500WithTheirLine) {
  const std::string id = captchaengine::NewLen(6);
  const std::string body = R"({"captchaId":")" + id + R"("})";
  const std::string path = AudioPath(id);
  struct Case {
    const char* name;
    bool atCreate;
    std::string line;
  };
  const Case cases[] = {
      {"create", true,
       "ERROR: cannot write file \"" + path + "\": open " + path +
           ": permission denied\n"},
      {"write", false,
       "ERROR: cannot write captcha audio into file \"" + path + "\": write " +
           path + ": no space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors.clear();
    os::FaultyFiles faults(os::RealFiles());
    auto fault = [&](const std::string& p) -> std::optional<base::Error> {
      return base::Fail(
          (c.atCreate ? "open " : "write ") + p +
          (c.atCreate ? ": permission denied" : ": no space left on device"));
    };
    (c.atCreate ? faults.createFault : faults.writeFault) = fault;
    EXPECT_EQ(call("POST", body, faults).Status(), 500);
    EXPECT_EQ(errors, c.line);
  }
}

TEST_F(AudioHandlerTest, RemovingThePictureTakesTheSoundAlong) {
  const std::string id = captchaengine::NewLen(6);
  for (const bool audio : {true, false}) {
    SCOPED_TRACE(audio);
    conf::Conf.CaptchaAudio = audio;
    for (const char* name : {".png", ".wav"}) {
      std::ofstream(fs::path(dir.Path()) / (id + name)) << "x";
    }
    RemoveImage(os::RealFiles(), id, "ERROR: %q %s\n");
    EXPECT_FALSE(fs::exists(ImagePath(id)));
    EXPECT_EQ(fs::exists(AudioPath(id)), !audio);
    fs::remove(AudioPath(id));
    RemoveImage(os::RealFiles(), id, "ERROR: %q %s\n");  // both gone: silent
  }
  conf::Conf.CaptchaAudio = false;
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace captcha
