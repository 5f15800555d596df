/*
 * Sends fake requests to handleAudio and checks the status, the reported lines and the files left
 * in a temporary directory. To be spoken, a challenge needs its digits in the global store and its
 * picture on disk; issue() makes both, and the tests then take the picture away, let file
 * operations fail, limit the bytes or put bad values into a shared store. Configuration, store and
 * report sink are process-wide, so the fixture sets them up before each test.
 */
#include "back/pkg/captcha/audio.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "back/pkg/captcha/captcha.h"
#include "back/pkg/captcha/removal_queue.h"
#include "back/pkg/conf/conf.h"
#include "captchaengine/captcha.h"
#include "captchaengine/random.h"
#include "captchaengine/redis_store.h"
#include "captchaengine/store.h"
#include "platform/base/diag.h"
#include "platform/http/fake.h"
#include "platform/os/fake.h"
#include "platform/os/file.h"
#include "platform/os/temp_dir.h"
#include "platform/redis/redis.h"
#include "platform/redis/test_server.h"

namespace captcha {
namespace {

namespace fs = std::filesystem;

class AudioHandlerTest : public ::testing::Test {
 protected:
  // The digits are recorded once for the whole suite. The voice must be set first, since
  // SetupAudio reads it from the configuration.
  static void SetUpTestSuite() {
    conf::Conf.CaptchaAudioVoice = "en";
    ASSERT_TRUE(SetupAudio());
  }
  void SetUp() override {
    conf::Conf.CaptchaDirectory = dir.Path();
    conf::Conf.CaptchaLength = 6;
    // A new store for each test keeps challenges from carrying over, and the hour's lifetime is
    // far longer than a test should run.
    captchaengine::SetCustomStore(captchaengine::NewMemoryStore(
        captchaengine::CollectNum, std::chrono::hours(1)));
    base::SetSink([this](std::string_view text) { errors += text; });
  }
  // The sink holds `this`, so it must be taken off before the fixture is destroyed; a later report
  // would otherwise append to a dead string.
  void TearDown() override { base::SetSink(nullptr); }

  // The answer to `method` with `body`, through `files`.
  http::ResponseWriter call(std::string method, std::string body,
                            os::FileSystem& files = os::RealFiles()) {
    http::FakeRequest r(std::move(method), "/api/captcha/audio",
                        std::move(body));
    http::ResponseWriter w;
    // No removal queue is passed, so bytes are not counted and a 503 cannot occur through call().
    handleAudio(w, *r, files);
    return w;
  }

  // A new challenge with its picture written, as the challenge endpoint
  // leaves it.
  std::string issue() {
    std::string id = captchaengine::NewLen(6);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string.
    EXPECT_TRUE(writeImage(id));
    return id;
  }

  bool soundExists(const std::string& id) { return fs::exists(AudioPath(id)); }

  os::TempDir dir{"audio-handler"};
  std::string errors;
};

TEST_F(AudioHandlerTest, WritesTheSoundAndLeavesTheChallengeOpen) {
  const std::string id = issue();
  const auto w = call("POST", R"({"captchaId":")" + id + R"("})");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), R"({"success":true,"id":")" + id + R"("})");
  const fs::path file = fs::path(dir.Path()) / (id + ".wav");
  ASSERT_TRUE(fs::exists(file));
  // A WAV header alone takes some tens of bytes, so this size shows that samples were written.
  EXPECT_GT(fs::file_size(file), 1000u);
  // Get with false reads without consuming; the visitor still has to answer this challenge.
  EXPECT_FALSE(captchaengine::globalStore->Get(id, false).empty());
  EXPECT_EQ(errors, "");
}

TEST_F(AudioHandlerTest, AnswersByRequest) {
  const std::string id = issue();
  struct Case {
    const char* name;
    std::string method, body;
    int status;
  };
  // An id of the wrong form is turned down by IssuedId before a path is built from it. The empty
  // id gets 418 and not 400, since it is still a text under the right key. The nested brackets
  // must end as a parse error, not exhaust the stack.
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
  // Only the right requests wrote a sound, and only the id's: beside the
  // picture, one file more.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()),
                          fs::directory_iterator()),
            2);
  EXPECT_TRUE(soundExists(id));
}

TEST_F(AudioHandlerTest, WriteFailuresAnswer500WithTheirLine) {
  const std::string id = issue();
  const std::string body = R"({"captchaId":")" + id + R"("})";
  const std::string path = AudioPath(id);
  struct Case {
    const char* name;
    bool atCreate;
    std::string line;
  };
  // The first case fails before there is a file, the second in WriteAudio once the file has been
  // created; each has its own line.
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
    // The message is built from the path handed to the fault, so the expected line also proves
    // which file was touched. Only one of the two hooks is set; the other operation reaches the
    // real files.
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

// Once the picture is gone (its lifetime passed, its timed removal ran), the
// in-memory store may still hold the challenge until its next sweep; a sound
// written then would be left behind by every removal.
TEST_F(AudioHandlerTest, NoSoundOutlivesItsPicture) {
  struct Case {
    const char* name;
    int opensBeforeGone;  // the picture is seen this many times, then gone
  };
  // The handler opens the picture twice, before and after writing the sound. With 0 the first
  // check fails and no sound is created; with 1 the first passes, the second fails, and the
  // finished sound is removed again.
  const Case cases[] = {
      {"picture gone before the request", 0},
      {"picture removed while the sound is written", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = issue();
    int opens = 0;
    os::FaultyFiles faults(os::RealFiles());
    faults.openFault = [&](const std::string&) -> std::optional<base::Error> {
      if (opens++ < c.opensBeforeGone) return std::nullopt;
      return base::Error{base::Code::NotFound, "gone"};
    };
    EXPECT_EQ(call("POST", R"({"captchaId":")" + id + R"("})", faults).Status(),
              418);
    EXPECT_FALSE(soundExists(id));
    // The challenge is still in the store, so the 418 came from the missing picture alone.
    EXPECT_FALSE(captchaengine::globalStore->Get(id, false).empty());
  }
  EXPECT_EQ(errors, "");
}

// RemoveImage takes the sound only when CaptchaAudio is on. With it off, the .wav must stay, which
// is what the `!audio` below expects.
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
    // Clears the sound kept in the audio-off round; where it is already gone, fs::remove just
    // returns false.
    fs::remove(AudioPath(id));
    RemoveImage(os::RealFiles(), id, "ERROR: %q %s\n");  // both gone: silent
  }
  // SetUp does not reset this process-wide setting, so it is put back here for later tests.
  conf::Conf.CaptchaAudio = false;
  EXPECT_EQ(errors, "");
}

TEST_F(AudioHandlerTest, SoundsCountTowardsTheByteBound) {
  os::FakeClock clock;
  os::FakeScheduler scheduler(clock);
  const std::uint64_t bound = 2 * DiskBlock;
  removalQueue removals(os::RealFiles(), clock, scheduler,
                        std::chrono::hours(1), 0, bound);
  const std::string id = issue();
  // A place must be reserved before addReserved fills it, the same order as in handleNew. The
  // picture is entered as 1 byte, whatever its real size.
  ASSERT_TRUE(removals.reserve());
  removals.addReserved(id, 1);
  const std::string body = R"({"captchaId":")" + id + R"("})";
  http::FakeRequest first("POST", "/api/captcha/audio", body);
  http::ResponseWriter spoken;
  handleAudio(spoken, *first, os::RealFiles(), &removals);
  ASSERT_EQ(spoken.Status(), 200);
  const auto size = fs::file_size(AudioPath(id));
  // Sizes count in whole blocks, rounded up: the picture's 1 byte is one block, and a sound one
  // byte longer than a block would add two, making three.
  EXPECT_EQ(removals.bytes(),
            DiskBlock + (size + DiskBlock - 1) / DiskBlock * DiskBlock);
  ASSERT_GE(removals.bytes(), bound) << "a sound is bigger than the bound";
  // Deleting the file by hand leaves its bytes charged to the queue. The second request is
  // therefore still refused, and a sound found afterwards could only be a new one.
  fs::remove(AudioPath(id));
  http::FakeRequest second("POST", "/api/captcha/audio", body);
  http::ResponseWriter refused;
  handleAudio(refused, *second, os::RealFiles(), &removals);
  EXPECT_EQ(refused.Status(), 503);
  EXPECT_FALSE(soundExists(id)) << "nothing written beyond the bound";
}

// A shared store's server may hold anything under a challenge's key; none
// of it may end the process or be spoken (a byte above 9 would index past
// the recorded digits).
TEST_F(AudioHandlerTest, AValueNotOfAChallengeInASharedStoreIsNone) {
  redis::TestServer server;
  const std::string url = "redis://127.0.0.1:" + std::to_string(server.Port());
  // A connection of its own beside the store's, to put values under the key that do not come from
  // a challenge.
  auto direct = redis::NewConnector({"127.0.0.1", server.Port(), "", 0},
                                    std::chrono::seconds(5))
                    ->Connect();
  ASSERT_TRUE(direct);
  const std::string id = "PoisonedValue0000000";
  // The picture must exist, or the handler would answer 418 before it asks the store, and the
  // values would go untested.
  std::ofstream(ImagePath(id)) << "a picture";
  // The byte 0x0a is 10, the first value past the digits 0 to 9, and the fourth value hides its
  // bad byte behind two good ones. The last holds only the digit 1, but 20 * 1048576 = 20971520
  // times, so its length is what rules it out.
  const std::string values[] = {
      "abc",          std::string(1, '\x0a'), std::string(1, '\x0b'),
      "\x01\x02\x0b", std::string(6, '\xff'), std::string(20 << 20, '\x01'),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value.size());
    auto store = captchaengine::NewRedisStore(url, std::chrono::hours(1), 6);
    ASSERT_TRUE(store) << store.error().message;
    captchaengine::SetCustomStore(*store);
    // This must be the key the store itself reads for the id; under another key the 418 would only
    // mean that nothing was found.
    const std::string key = "contactd:captcha:" + id;
    const std::string_view set[] = {"SET", key, value};
    ASSERT_TRUE((*direct)->Command(set));
    EXPECT_EQ(call("POST", R"({"captchaId":")" + id + R"("})").Status(), 418);
    EXPECT_FALSE(soundExists(id));
  }
}

}  // namespace
}  // namespace captcha
