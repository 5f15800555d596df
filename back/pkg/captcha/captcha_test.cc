/*
 * Drives the challenge endpoint and its file helpers against a real directory and checks the
 * traces a request leaves: the answer, the challenge store, the image folder, the removal queue
 * and the error report. Requests go to handleNew with the fixture's own files and queue, so a test
 * can inject faults or advance the clock. The stop test instead runs the process-wide sequence of
 * Setup, HandleNew and RemovePendingPictures. The remaining tests cover the rules on ids and paths
 * that keep file names inside the image directory.
 */
#include "back/pkg/captcha/captcha.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "back/pkg/captcha/audio.h"
#include "back/pkg/captcha/test_fixture.h"
#include "back/pkg/conf/conf.h"
#include "captchaengine/captcha.h"
#include "captchaengine/image.h"
#include "captchaengine/store.h"
#include "platform/base/diag.h"
#include "platform/http/fake.h"
#include "platform/os/fake.h"
#include "platform/os/file.h"
#include "platform/png/png_testing.h"

namespace captcha {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

using HandleNewTest = EndpointTest;

// "post", "Post" and "POSTS" are in the list because the method has to match exactly, in case and
// in length. The checks after the loop cover the eight requests together.
TEST_F(HandleNewTest, RefusesEveryMethodButPostAndCreatesNothing) {
  for (const char* method :
       {"GET", "PUT", "OPTIONS", "HEAD", "post", "Post", "DELETE", "POSTS"}) {
    SCOPED_TRACE(method);
    http::FakeRequest request(method, "/api/captcha/new", "{}");
    http::ResponseWriter w;
    handleNew(w, *request, files, removals);
    EXPECT_EQ(w.Status(), 405);
    EXPECT_EQ(w.Body(), R"({"success":false})");
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(request.BodyReads, 0);
  }
  EXPECT_TRUE(store->setIds().empty());
  EXPECT_TRUE(filesInDir().empty());
  EXPECT_EQ(removals.pending(), 0u);
  EXPECT_EQ(report(), "");
}

TEST_F(HandleNewTest, IssuesAChallengeWhoseCompletePictureIsInTheDirectory) {
  // Body, query and headers make no difference, and the body is never read.
  http::FakeRequest request("POST", "/api/captcha/new?x=1", R"({"a":1})",
                            {{"Content-Type", "application/json"}});
  http::ResponseWriter w;
  handleNew(w, *request, files, removals);

  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(request.BodyReads, 0);
  ASSERT_EQ(store->setIds().size(), 1u);
  const std::string id = store->setIds()[0];
  // No defences are passed, so the answer ends after the id and has no "work" member.
  EXPECT_EQ(w.Body(), R"({"success":true,"id":")" + id + R"("})");
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.find_first_not_of(alphabet), std::string::npos) << id;
  EXPECT_EQ(store->Get(id, false).size(), 4u);  // not consumed

  EXPECT_EQ(filesInDir(), std::vector<std::string>{id + ".png"});
  const std::string picture = readFile(dir + "/" + id + ".png");
  // Comparing the whole content catches a picture that was cut short; the decoding below then
  // checks that it is a readable PNG of the expected size.
  EXPECT_EQ(picture, expectedPicture(id));
  const auto decoded = png::DecodeForTest(
      {reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()});
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->width, 200u);
  EXPECT_EQ(decoded->height, 70u);
  EXPECT_EQ(files.openWriters, 0);
  EXPECT_EQ(removals.pending(), 1u);
  EXPECT_EQ(report(), "");
}

TEST_F(HandleNewTest, AChallengeWithoutPictureIsItsIdAndItsWork) {
  guard::Defences d;
  d.WorkBits = 12;
  d.WorkKey = "0123456789abcdef-shared-secret";
  d.Picture = false;
  http::FakeRequest request("POST", "/api/captcha/new");
  http::ResponseWriter w;
  handleNew(w, *request, files, removals, d);
  ASSERT_EQ(w.Status(), 200);
  ASSERT_EQ(store->setIds().size(), 1u);
  const std::string id = store->setIds()[0];
  // The expected salt comes from the same WorkOf call with the same defences and id, so this pins
  // the form of the answer and the link between salt and id, not how the salt is computed.
  EXPECT_EQ(w.Body(), R"({"success":true,"id":")" + id +
                          R"(","work":{"salt":")" + guard::WorkOf(d, id).Salt +
                          R"(","bits":12,"picture":false}})");
  EXPECT_TRUE(filesInDir().empty()) << "nothing drawn or written";
  EXPECT_EQ(removals.pending(), 1u) << "it holds its place in the bound";
  EXPECT_EQ(report(), "");
}

TEST_F(HandleNewTest, AnswersEveryCallWithItsOwnChallengeAndPicture) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    http::FakeRequest request("POST", "/api/captcha/new");
    http::ResponseWriter w;
    handleNew(w, *request, files, removals);
    ASSERT_EQ(w.Status(), 200);
    ids.push_back(store->setIds().back());
    EXPECT_NE(w.Body().find(ids.back()), std::string_view::npos);
  }
  // A set drops duplicates, so five entries left from five answers means that no id was issued
  // twice.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);
  EXPECT_EQ(filesInDir().size(), 5u);
  EXPECT_EQ(removals.pending(), 5u);
}

// What a failed picture leaves: the answer, the message, the challenge (still
// stored, never answerable), the file (partial on a write failure) and no
// removal.
TEST_F(HandleNewTest, FailuresToWriteThePictureAnswer500) {
  struct Case {
    const char* name;
    std::string directory;  // relative to the test's directory
    // Without a fault the call reaches the folder as it is, so the first two cases fail because of
    // the path itself and the last two because of the injected error.
    std::optional<std::string> createFault, writeFault;  // "%p": the path
    std::string message;  // "%p": the path as given to Create
    bool fileRemains;
  };
  const Case cases[] = {
      {"missing directory",
       "missing",
       {},
       {},
       "ERROR: cannot write file \"%p\": open %p: no such file or directory\n",
       false},
      {"directory is a file",
       "plain/sub",
       {},
       {},
       "ERROR: cannot write file \"%p\": open %p: not a directory\n",
       false},
      {"create refused",
       "",
       "open %p: permission denied",
       {},
       "ERROR: cannot write file \"%p\": open %p: permission denied\n",
       false},
      // What was written of the picture goes at once: nothing else would
      // ever remove it.
      {"disk full",
       "",
       {},
       "write %p: no space left on device",
       "ERROR: cannot write captcha into file \"%p\": write %p: no space left "
       "on device\n",
       false},
  };
  writeFile(dir + "/plain", "x");
  // Replaces each "%p" in turn, searching from the start every time. The path must not contain
  // "%p" itself, or the loop would never end.
  auto expand = [](std::string text, const std::string& path) {
    for (std::size_t at; (at = text.find("%p")) != std::string::npos;)
      text.replace(at, 2, path);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf::Conf.CaptchaDirectory = dir + "/" + c.directory;
    // Both faults are set anew in each round, so that one case's error does not carry over into
    // the next; nullopt lets the call through.
    files.faults.createFault = [&](const std::string& p) {
      return c.createFault
                 ? std::optional(base::Fail(expand(*c.createFault, p)))
                 : std::nullopt;
    };
    files.faults.writeFault = [&](const std::string& p) {
      return c.writeFault ? std::optional(base::Fail(expand(*c.writeFault, p)))
                          : std::nullopt;
    };
    // The report grows over the cases, so its length is noted here and only the text added by this
    // request is compared below.
    const std::size_t reportedBefore = report().size();
    http::FakeRequest request("POST", "/api/captcha/new");
    http::ResponseWriter w;
    handleNew(w, *request, files, removals);

    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Body(), R"({"success":false})");
    const std::string id = store->setIds().back();
    const std::string path = ImagePath(id);
    EXPECT_EQ(report().substr(reportedBefore), expand(c.message, path));
    EXPECT_EQ(store->Get(id, false).size(), 4u);
    EXPECT_EQ(fs::exists(path), c.fileRemains);
    EXPECT_EQ(files.openWriters, 0);
    // pending() counts entries that are queued, due or being removed, but not reservations. Zero
    // therefore shows that no removal was queued for the failed picture.
    EXPECT_EQ(removals.pending(), 0u);
  }
}

TEST_F(HandleNewTest, BoundReachedAnswers503WithoutDrawingOrWriting) {
  removalQueue bounded(files, clock, scheduler, seconds(30), 1);
  http::FakeRequest request("POST", "/api/captcha/new");
  http::ResponseWriter first;
  handleNew(first, *request, files, bounded);
  ASSERT_EQ(first.Status(), 200);

  // With a bound of 1, the first challenge's entry makes the count 1 + 0 reserved >= 1, so
  // reserve() refuses before a challenge is made.
  http::ResponseWriter refused;
  handleNew(refused, *request, files, bounded);
  EXPECT_EQ(refused.Status(), 503);
  EXPECT_EQ(refused.Body(), R"({"success":false})");
  EXPECT_EQ(store->setIds().size(), 1u);  // no challenge drawn
  EXPECT_EQ(filesInDir().size(), 1u);
  EXPECT_EQ(bounded.pending(), 1u);

  // The entry is due exactly at its lifetime of 30 s. RunDue moves it to the due entries and
  // spawns a worker; RunSpawned lets that worker delete the file. Both are needed, since an entry
  // keeps its place in the bound until its file has been dealt with.
  clock.Advance(seconds(30));
  scheduler.RunDue();
  scheduler.RunSpawned();
  http::ResponseWriter again;
  handleNew(again, *request, files, bounded);
  EXPECT_EQ(again.Status(), 200);
  EXPECT_EQ(filesInDir().size(), 1u);

  // The byte bound the same way: the first picture's blocks reach it.
  removalQueue byBytes(files, clock, scheduler, seconds(30), 0, DiskBlock);
  http::ResponseWriter fits, full;
  // The byte bound looks at what is already counted, not at the picture to come: 0 < DiskBlock
  // admits the first request, and its one block then gives DiskBlock >= DiskBlock, which refuses
  // the second. The pending bound of 0 means no limit.
  handleNew(fits, *request, files, byBytes);
  handleNew(full, *request, files, byBytes);
  EXPECT_EQ(fits.Status(), 200);
  EXPECT_EQ(full.Status(), 503);
  EXPECT_EQ(byBytes.bytes(), DiskBlock);
}

TEST_F(EndpointTest, RemovePendingPicturesEmptiesTheFolderAtTheStop) {
  // The process-wide pieces as main uses them, on the real clock and timer
  // thread, with an hour's lifetime so that no timed removal interferes.
  // With the memory store, a leftover picture of an earlier process goes in
  // the background at start-up, and the stop waits for that.
  writeFile(dir + "/notes.txt", "not ours");
  writeFile(ImagePath("Left0000000000000000"), "an earlier run's");
  // The leftover is given a fresh time to show that its age does not spare it: RemoveLeftovers
  // goes by the form of the name and by whether the challenge is live.
  fs::last_write_time(ImagePath("Left0000000000000000"),
                      fs::file_time_type::clock::now());
  // Set before Setup, which creates the store and the queue with the lifetime configured at that
  // moment.
  conf::Conf.CaptchaExpiration = hours(1);
  captcha::Setup();
  std::vector<std::string> issued;
  for (int i = 0; i < 3; ++i) {
    http::FakeRequest request("POST", "/api/captcha/new");
    http::ResponseWriter w;
    HandleNew(w, *request);
    ASSERT_EQ(w.Status(), 200);
    // {"success":true,"id":"<id>"}: Setup put a store of its own in place.
    const std::string body(w.Body());
    // The id is cut from the end: the body is 44 characters, less 2 for the closing quote and
    // brace, less 20 for the id, so it starts at 22. This holds only while the answer carries no
    // "work" member after the id.
    issued.push_back(body.substr(body.size() - 2 - captchaengine::idLen,
                                 captchaengine::idLen));
  }
  const auto allIssuedThere = [&] {
    return std::all_of(issued.begin(), issued.end(), [](const auto& id) {
      return fs::exists(ImagePath(id));
    });
  };
  EXPECT_TRUE(allIssuedThere()) << "the start-up's removal spares them";
  // With a shared store the challenges live on elsewhere: nothing goes.
  conf::Conf.CaptchaStore = "redis://127.0.0.1:6379/0";
  EXPECT_EQ(RemovePendingPictures(), 0u);
  EXPECT_TRUE(allIssuedThere());
  conf::Conf.CaptchaStore = "memory";
  // Three counts the issued pictures alone. The leftover was never in the queue, but it is gone by
  // now because the call waits for the start-up's removal.
  EXPECT_EQ(RemovePendingPictures(), 3u);
  EXPECT_EQ(filesInDir(), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(RemovePendingPictures(), 0u);
  EXPECT_EQ(report(), "");
}

TEST_F(EndpointTest, WriteImageTruncatesAnExistingFile) {
  const std::string id = newChallenge();
  const std::string path = ImagePath(id);
  // Far longer than a picture, so without truncation a tail of "x" would remain behind the new
  // content.
  writeFile(path, std::string(100000, 'x'));
  ASSERT_TRUE(writeImage(files, id));
  EXPECT_EQ(readFile(path), expectedPicture(id));
  EXPECT_EQ(report(), "");
}

TEST_F(EndpointTest, WriteImageRefusesAnIdNotInTheStore) {
  // Twenty characters of the id alphabet, so the id passes the form check and the failure comes
  // from the store lookup, after the file was created.
  const std::string id = "NotInTheStoreAAAAAAA";
  EXPECT_FALSE(writeImage(files, id));
  EXPECT_EQ(report(), "ERROR: cannot write captcha into file \"" +
                          ImagePath(id) + "\": captcha: id not found\n");
  EXPECT_FALSE(fs::exists(ImagePath(id)));  // created, then removed
  EXPECT_EQ(files.openWriters, 0);
}

// Several refused ids are exactly 20 bytes long, so that only their characters can rule them out:
// the path, the dot, the space, the NUL and the two-byte UTF-8 letter. The NUL case gives its
// length explicitly, as the text would otherwise end at the NUL.
TEST(IssuedIdTest, OnlyTwentyCharactersOfTheIdAlphabet) {
  struct Case {
    std::string_view id;
    bool issued;
  } cases[] = {
      {"AbCdEfGhIjKlMnOpQr12", true},
      {"00000000000000000000", true},
      {"AbCdEfGhIjKlMnOpQr1", false},
      {"AbCdEfGhIjKlMnOpQr123", false},
      {"", false},
      {"../outside/victim000", false},
      {"AbCdEfGhIjKlMnOpQr.2", false},
      {"AbCdEfGhIjKlMnOpQr 2", false},
      {std::string_view("AbCdEfGhIjKlMnOpQr\0002", 20), false},
      {"AbCdEfGhIjKlMnOpQr\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IssuedId(c.id), c.issued);
  }
}

TEST_F(EndpointTest, RemoveImageRemovesNothingForAnIdNotIssued) {
  // This is the very file that "../victim" would name if it were joined with the image directory
  // and ".png".
  const std::string victim = dir + "/../victim.png";
  writeFile(victim, "keep");
  conf::Conf.CaptchaAudio = true;
  RemoveImage(files, "../victim", "ERROR: %q %s\n");
  EXPECT_EQ(readFile(victim), "keep");
  // The file lies outside the test's own directory, so it is removed by hand.
  fs::remove(victim);
}

TEST(ImagePathTest, JoinsTheDirectoryAndTheIdNormalised) {
  struct Case {
    const char* directory;
    const char* path;
  } cases[] = {
      {"/srv/images", "/srv/images/AbCdEfGhIjKlMnOpQr12.png"},
      {"/srv//images/./", "/srv/images/AbCdEfGhIjKlMnOpQr12.png"},
      {"images", "images/AbCdEfGhIjKlMnOpQr12.png"},
      {".", "AbCdEfGhIjKlMnOpQr12.png"},
  };
  // This test has no fixture to reset the configuration, so it saves the directory and puts it
  // back. The loop uses EXPECT rather than ASSERT, so a failed case still reaches the restoring
  // line.
  const std::string saved = conf::Conf.CaptchaDirectory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directory);
    conf::Conf.CaptchaDirectory = c.directory;
    EXPECT_EQ(ImagePath("AbCdEfGhIjKlMnOpQr12"), c.path);
  }
  conf::Conf.CaptchaDirectory = saved;
}

}  // namespace
}  // namespace captcha
