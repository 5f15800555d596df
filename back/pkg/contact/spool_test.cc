/*
 * Checks the kept-file format and the spool's whole life cycle on a real temporary directory, with
 * time, background tasks, file errors and the mail server all under the test's control. A form
 * goes through Keep, then Deliver; after a failure the fake clock is moved, due timers start
 * worker tasks, and those run only when the test says so, all without real waiting. A restart is
 * played by a second spool on the same directory, since nothing but the files carries over.
 * Results are read from three places: the files left on disk, the entries the scripted sender
 * recorded, and the captured report lines.
 */
#include "back/pkg/contact/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/diag.h"
#include "platform/os/fake.h"
#include "platform/os/temp_dir.h"

namespace contact {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A file that cannot be opened reads as empty text, the same as an empty file, so a test that must
// tell them apart checks existence too.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Phone, Company and Accepted stay empty or zero on purpose: the exact-bytes check below counts on
// them and on the lengths 18, 3, 15 and 5 of the other texts.
entry sample() {
  entry e;
  e.Form.Name = "Ann";
  e.Form.Email = "ann@example.org";
  e.Form.Message = "Hello";
  e.MessageId = "<00ff@example.com>";
  return e;
}

TEST(EntryTest, EncodingKeepsEveryByte) {
  entry hostile;
  // The explicit length 12 is needed because a plain literal would end at the zero byte. The text
  // also imitates a field line, so a decoder that searched for keys instead of counting bytes
  // would go astray here.
  hostile.Form.Name = std::string("a\nname 99\n\0\r", 12);
  hostile.Form.Email = "accepted 5\n";
  hostile.Form.Phone = "";
  hostile.Form.Company = "\n";
  hostile.Form.Message = std::string(10000, '\n') + "caf\xc3\xa9";
  hostile.Accepted = -1;
  entry sealed;
  sealed.MessageId = "<1@example.com>";
  // The text contains what looks like its own header line, and ends in a line break that must not
  // be confused with the one the encoder adds.
  sealed.Sealed = "-----BEGIN PGP MESSAGE-----\n\nsealed 3\n";
  entry tagged = sample();
  tagged.Form.Verdict = "links, email-domain";
  entry routed = tagged;
  routed.Form.Topic = "press";
  for (const entry& e : {sample(), entry{}, hostile, sealed, tagged, routed}) {
    auto back = decodeEntry(encodeEntry(e));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->Form.Name, e.Form.Name);
    EXPECT_EQ(back->Form.Email, e.Form.Email);
    EXPECT_EQ(back->Form.Phone, e.Form.Phone);
    EXPECT_EQ(back->Form.Company, e.Form.Company);
    EXPECT_EQ(back->Form.Message, e.Form.Message);
    EXPECT_EQ(back->MessageId, e.MessageId);
    EXPECT_EQ(back->Accepted, e.Accepted);
    EXPECT_EQ(back->Sealed, e.Sealed);
    EXPECT_EQ(back->Form.Verdict, e.Form.Verdict);
    EXPECT_EQ(back->Form.Topic, e.Form.Topic);
  }
  // Pins the bytes themselves, which a round trip alone would not: files written before an upgrade
  // must still decode after it. An empty phone or company is still written, with length 0 and an
  // empty line.
  EXPECT_EQ(encodeEntry(sample()),
            "contact-form 1\naccepted 0\nmessage-id 18\n<00ff@example.com>\n"
            "name 3\nAnn\nemail 15\nann@example.org\nphone 0\n\ncompany 0\n\n"
            "message 5\nHello\n");
  // The length is 27 for the first line, 2 line breaks, 8 for "sealed 3" and its break, 38 in all;
  // the second break at the end is the encoder's. The sealed part is appended only when set, after
  // the fields that are always there.
  EXPECT_EQ(encodeEntry(sealed),
            "contact-form 1\naccepted 0\nmessage-id 15\n<1@example.com>\n"
            "name 0\n\nemail 0\n\nphone 0\n\ncompany 0\n\nmessage 0\n\n"
            "sealed 38\n-----BEGIN PGP MESSAGE-----\n\nsealed 3\n\n");
  // Verdict and topic come after the message and only when set, so an entry without them keeps
  // exactly the bytes it had before.
  EXPECT_EQ(encodeEntry(routed), encodeEntry(sample()) +
                                     "verdict 19\nlinks, email-domain\n"
                                     "topic 5\npress\n");
}

TEST(EntryTest, RefusesWhatItDidNotWrite) {
  const std::string good = encodeEntry(sample());
  // Each case breaks one rule of the format. The first line is 15 bytes long, so substr(15) swaps
  // it for another. Lengths may not be negative or overflow 64 bits, and a line break must follow
  // exactly after the counted bytes: "message-id 2" before "abc" finds a "c" there. Bytes after
  // the last field, unknown keys, a verdict after a sealed text, and optional fields of length 0,
  // which the encoder leaves out, are refused as well.
  const std::string cases[] = {
      "",
      "contact-form 2\n" + good.substr(15),
      good.substr(0, good.size() - 1),
      good.substr(0, good.size() / 2),
      good + "x",
      "contact-form 1\naccepted x\n" + good.substr(good.find("message-id")),
      "contact-form 1\naccepted 0\nmessage-id -1\n",
      "contact-form 1\naccepted 0\nmessage-id 99999999999999999999\n",
      "contact-form 1\naccepted 0\nname 3\nAnn\n",
      "contact-form 1\naccepted 0\nmessage-id 2\nabc\n",
      good + "verdict 0\n\n",
      good + "verdict 5\nlinks\nx",
      good + "verdict 6\nlinks\n",
      good + "tag 5\nlinks\n",
      good + "sealed 2\nx\n",
      good + "topic 0\n\n",
      good + "sealed 1\nx\nverdict 5\nlinks\n",
      "contact-form 2\n" + good.substr(15) + "sealed 1\nx\n",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(decodeEntry(c));
  }
}

// A unit is used only when it divides the delay without remainder: 90 seconds stay "90s" rather
// than being cut to "1m". Zero would divide by every unit and is written in milliseconds.
TEST(DelayTextTest, LargestWholeUnit) {
  const std::pair<os::Duration, const char*> cases[] = {
      {minutes(1), "1m"},
      {minutes(32), "32m"},
      {hours(1), "1h"},
      {seconds(30), "30s"},
      {seconds(90), "90s"},
      {std::chrono::milliseconds(250), "250ms"},
      // The HTTP server's retries of accept: 5 ms doubling up to 1 s.
      {std::chrono::milliseconds(5), "5ms"},
      {std::chrono::milliseconds(640), "640ms"},
      {seconds(1), "1s"},
      {os::Duration::zero(), "0ms"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(os::DelayText(d), text);
}

// The order of the fields matters: the spool holds references to the clock, the scheduler and the
// file layer, so it is declared after them and destroyed before them.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every report line of the process lands in `lines`. The lock is needed because the
    // concurrency test reports from several threads; TearDown takes the sink out again since it
    // refers to this fixture.
    base::SetSink([this](std::string_view text) {
      std::lock_guard lock(mutex);
      lines += text;
    });
    // Also creates failed/, which tests write into directly and which later spools on this
    // directory find already there, so some of them call Resume without Open.
    ASSERT_TRUE(queue->Open());
  }
  void TearDown() override { base::SetSink({}); }

  // Every spool made here shares directory, sender, clock and scheduler, but starts with an empty
  // queue and knows none of the files. That is what makes a second one behave like the service
  // after a restart.
  std::unique_ptr<spool> newSpool() {
    return std::make_unique<spool>(
        dir.string(), spoolTiming{},
        [this](const entry& e, const std::function<void()>& taken) {
          return send(e, taken);
        },
        clock, [this] { return wall(); }, tasks, faults);
  }

  // Derived from the fake clock so that acceptance times and retry timers move together: after 72
  // hours it gives 1,700,259,200.
  std::int64_t wall() {
    return wallStart +
           std::chrono::duration_cast<seconds>(clock.Now() - start).count();
  }

  // The scripted mail server. Each call, failed or not, is recorded in `sent`, then takes the next
  // result from `outcomes`; once that is empty every send succeeds. With serverTakes unset,
  // success comes without a call of `taken`, which leaves the removal of the file to the spool
  // after the send returns.
  base::Result<void> send(const entry& e, const std::function<void()>& taken) {
    std::unique_lock lock(mutex);
    sent.push_back(e);
    // The file stays whole while its mail is being sent: a stop now loses
    // nothing.
    for (const auto& item : fs::directory_iterator(dir)) {
      // Holds the answer for the last .mail file visited and keeps its old value when there is
      // none, so it is meaningful only while a single form is kept.
      if (item.path().extension() == ".mail")
        fileDuringSend = decodeEntry(readAll(item.path())).has_value();
    }
    if (outcomes.empty()) {
      if (!serverTakes) return {};
      // As the mail server takes it: the file must be gone before the
      // dialogue ends.
      lock.unlock();
      // Called without the lock, because removing the file may write a report line, and the sink
      // takes this same mutex: holding it here would deadlock.
      taken();
      lock.lock();
      keptAfterTaken = countKept();
      return {};
    }
    auto next = outcomes.front();
    outcomes.pop_front();
    return next;
  }

  // Does not descend into failed/, so given-up forms are not counted, and temporary files drop out
  // by their extension.
  std::size_t countKept() const {
    std::size_t n = 0;
    for (const auto& item : fs::directory_iterator(dir))
      n += item.path().extension() == ".mail";
    return n;
  }

  // Moves the fake time by `d`, then runs what came due and the attempts
  // it started; returns how many attempts ran.
  int advance(os::Duration d) {
    // The order matters: timers compare against the moved clock, and a due retry only starts a
    // worker, whose attempts happen in RunSpawned.
    clock.Advance(d);
    tasks.RunDue();
    return tasks.RunSpawned();
  }

  // The directory gives no promised order, so callers compare the list only when it has at most
  // one file, or use its size.
  std::vector<fs::path> files(const fs::path& in) const {
    std::vector<fs::path> out;
    for (const auto& item : fs::directory_iterator(in)) {
      if (item.is_regular_file()) out.push_back(item.path());
    }
    return out;
  }

  // Empties the buffer as it reads, so each call sees only what was written since the last one.
  std::string takeLines() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, "");
  }

  os::TempDir temp{"spool_test"};
  const fs::path dir = temp.Path();
  os::FakeClock clock;
  os::FakeScheduler tasks{clock};
  os::FaultyFiles faults{os::RealFiles()};
  const os::TimePoint start = clock.Now();
  const std::int64_t wallStart = 1'700'000'000;
  // Built from the fields above it. The sender also reaches the mutex and the lists declared
  // below, which is fine because nothing is sent during construction.
  std::unique_ptr<spool> queue = newSpool();

  std::mutex mutex;                         // guards every field below
  std::deque<base::Result<void>> outcomes;  // what each send returns
  std::vector<entry> sent;
  bool fileDuringSend = false;
  bool serverTakes = false;  // a successful send calls `taken` first
  // Starts at a count the test never produces, so a send that did not reach `taken` cannot pass
  // for "no file left".
  std::size_t keptAfterTaken = 99;
  std::string lines;
};

TEST_F(SpoolTest, OpenMakesFailedAndRefusesAMissingDirectory) {
  EXPECT_TRUE(fs::is_directory(dir / "failed"));
  spool missing((dir / "nowhere").string(), {}, nullptr, clock,
                [] { return 0; }, tasks);
  auto opened = missing.Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "open " + (dir / "nowhere").string() +
                                        ": no such file or directory");
}

TEST_F(SpoolTest, OpenRefusesAFailedThatIsNoFolder) {
  const fs::path other = dir / "other";
  fs::create_directory(other);
  { std::ofstream(other / "failed") << "x"; }
  // That failed/ already exists is normal for Open, but only as a folder; given-up forms could not
  // be moved into a plain file.
  spool odd(
      other.string(), {}, nullptr, clock, [] { return 0; }, tasks);
  auto opened = odd.Open();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            "mkdir " + (other / "failed").string() + ": file exists");
}

TEST_F(SpoolTest, KeepWritesOneWholePrivateFile) {
  auto path = queue->Keep(sample());
  ASSERT_TRUE(path) << path.error().message;
  // Being the only file also shows that the temporary one is gone.
  EXPECT_EQ(files(dir), std::vector<fs::path>{*path});
  EXPECT_EQ(fs::path(*path).extension(), ".mail");
  auto kept = decodeEntry(readAll(*path));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Accepted, wallStart);
  EXPECT_EQ(kept->Form.Message, "Hello");
  struct stat info {};
  ASSERT_EQ(::stat(path->c_str(), &info), 0);
  // The file holds a person's name, address and message in the clear, so only the service's own
  // user may read it. The mask drops the file type bits.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto second = queue->Keep(sample());
  ASSERT_TRUE(second);
  // Process and second are the same for both, so the counter alone keeps the names apart.
  EXPECT_NE(*second, *path);
  EXPECT_EQ(files(dir).size(), 2u);
}

// Names repeat only with a reused process id in the same second; even then
// a file already there is never replaced.
TEST_F(SpoolTest, KeepNeverReplacesAFile) {
  // Names are built from the second, the process id and the counter. Number 1 is taken at its
  // final name and number 2 at its temporary name, so both the create and the rename have to
  // refuse an existing file, and the form ends up as number 3.
  const std::string stem =
      std::to_string(wallStart) + "-" + std::to_string(::getpid()) + "-";
  std::ofstream(dir / (stem + "1.mail")) << "an earlier run's form";
  std::ofstream(dir / ("." + stem + "2.tmp")) << "an earlier run's half";
  auto path = queue->Keep(sample());
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, (dir / (stem + "3.mail")).string());
  EXPECT_EQ(readAll(dir / (stem + "1.mail")), "an earlier run's form");
  EXPECT_EQ(readAll(dir / ("." + stem + "2.tmp")), "an earlier run's half");
  EXPECT_TRUE(decodeEntry(readAll(*path)));
}

// Whatever step of the durable write fails, the form is not kept: nothing of
// it stays in the directory, so that the caller's own sending is its only
// delivery.
TEST_F(SpoolTest, KeepFailsWithoutLeavingAnything) {
  struct Case {
    const char* name;
    os::FaultyFiles::Fault os::FaultyFiles::*point;
    bool onDirectory;  // the fault hits the folder, not the temporary file
  };
  // The faults follow the steps of the write in order. In the last case the rename has already
  // succeeded, so Keep must take back a file under its final name, not just a temporary one. File
  // and directory sync share one hook and are told apart by the path.
  const Case cases[] = {
      {"create", &os::FaultyFiles::createFault, false},
      {"write", &os::FaultyFiles::writeFault, false},
      {"fsync", &os::FaultyFiles::syncFault, false},
      {"rename", &os::FaultyFiles::renameFault, false},
      {"directory sync", &os::FaultyFiles::syncFault, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults.*c.point = [&](const std::string& path) {
      const bool hit =
          c.onDirectory ? path == dir.string() : path.ends_with(".tmp");
      return hit ? std::optional(base::Fail(path + ": no space left on device"))
                 : std::nullopt;
    };
    auto path = queue->Keep(sample());
    // Taken out before the checks so that the next case runs with its own fault only; the hook
    // also refers to this round's `c`.
    faults.*c.point = nullptr;
    ASSERT_FALSE(path);
    EXPECT_TRUE(path.error().message.ends_with(": no space left on device"))
        << path.error().message;
    EXPECT_TRUE(files(dir).empty());
  }
  // An error from the real file system this time: the directory itself is gone.
  fs::remove_all(dir);
  auto path = queue->Keep(sample());
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().message.ends_with(": no such file or directory"))
      << path.error().message;
}

TEST_F(SpoolTest, KeepRefusesAFormLargerThanAnyKeptOne) {
  entry huge = sample();
  // The message alone fills all 65,536 bytes, so the field lines around it push the entry over the
  // limit.
  huge.Form.Message.assign(MaxEntryBytes, 'x');
  EXPECT_FALSE(queue->Keep(huge));
  EXPECT_TRUE(files(dir).empty());
  entry largest = sample();
  largest.Form.Message.assign(10'000, 'x');
  for (std::string* field : {&largest.Form.Name, &largest.Form.Email,
                             &largest.Form.Phone, &largest.Form.Company})
    field->assign(200, 'y');
  // With 10,000 bytes of message, four fields of 200 and 288 here, the texts come to 11,088 bytes,
  // well under the limit even with the field lines.
  largest.MessageId =
      "<" + std::string(32, 'f') + "@" + std::string(253, 'z') + ">";
  EXPECT_TRUE(queue->Keep(largest)) << "the largest form the handler takes";
}

// The file goes as soon as the server took the mail, not after the rest of
// the dialogue: a stop in between must not send it again.
TEST_F(SpoolTest, TheFileGoesOnceTheServerTookTheMail) {
  serverTakes = true;
  auto path = queue->Keep(sample());
  ASSERT_TRUE(path);
  EXPECT_TRUE(queue->Deliver(*path, sample()));
  EXPECT_EQ(keptAfterTaken, 0u);
  // Once `taken` has removed the file, the successful return must not remove it again, which would
  // report a file that cannot be removed.
  EXPECT_EQ(takeLines(), "") << "removed once, not twice";
}

TEST_F(SpoolTest, DeliveredAtOnceRemovesTheFile) {
  auto path = queue->Keep(sample());
  ASSERT_TRUE(path);
  EXPECT_TRUE(queue->Deliver(*path, sample()));
  EXPECT_TRUE(fileDuringSend);
  EXPECT_TRUE(files(dir).empty());
  EXPECT_EQ(tasks.Pending(), 0u);
  // Success at the first attempt is silent; only a form that went out on a later one gets a line.
  EXPECT_EQ(takeLines(), "");
}

TEST_F(SpoolTest, RetriesDoublingToAnHourThenDelivers) {
  auto path = queue->Keep(sample());
  ASSERT_TRUE(path);
  // Deliver uses up the first failure and the first eight retries the rest, so the ninth retry,
  // attempt 10, finds the list empty and succeeds.
  for (int i = 0; i < 9; ++i) outcomes.push_back(base::Fail("421 busy"));
  EXPECT_FALSE(queue->Deliver(*path, sample()));
  // Doubling stops at LongestRetry: after 32 minutes the next delay would be 64 and is cut to 60.
  const int delays[] = {1, 2, 4, 8, 16, 32, 60, 60, 60};
  const char* texts[] = {"1m",  "2m", "4m", "8m", "16m",
                         "32m", "1h", "1h", "1h"};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(takeLines(), "cannot send email: 421 busy; kept in \"" + *path +
                               "\", next attempt in " + texts[i] + "\n");
    // Stopping one second short and then adding it pins each retry to the exact second.
    EXPECT_EQ(advance(minutes(delays[i]) - seconds(1)), 0) << "too early";
    EXPECT_EQ(advance(seconds(1)), 1);
    EXPECT_TRUE(fileDuringSend);
  }
  EXPECT_EQ(takeLines(),
            "sent email kept in \"" + *path + "\" at attempt 10\n");
  EXPECT_EQ(sent.size(), 10u);
  EXPECT_TRUE(files(dir).empty());
  EXPECT_TRUE(files(dir / "failed").empty());
  EXPECT_EQ(tasks.Pending(), 0u);
}

TEST_F(SpoolTest, GivesUpAtTheGiveUpTimeIntoFailed) {
  auto path = queue->Keep(sample());
  ASSERT_TRUE(path);
  // Far more failures than attempts, so the sender never runs into its default success.
  for (int i = 0; i < 1000; ++i) outcomes.push_back(base::Fail("554 refused"));
  EXPECT_FALSE(queue->Deliver(*path, sample()));
  os::Duration last{};
  while (tasks.Pending() > 0) {
    const std::size_t before = sent.size();
    // Every attempt falls on a whole minute, so steps of this size give the exact time of the last
    // one.
    advance(minutes(1));
    if (sent.size() > before) last = clock.Now() - start;
  }
  // 0, 1, 3, 7, 15, 31, 63 minutes, then hourly until 4263, then 4320.
  EXPECT_EQ(sent.size(), 78u);
  EXPECT_EQ(last, hours(72));
  const fs::path moved = dir / "failed" / fs::path(*path).filename();
  EXPECT_EQ(files(dir / "failed"), std::vector<fs::path>{moved});
  EXPECT_TRUE(files(dir).empty());
  ASSERT_TRUE(decodeEntry(readAll(moved)));
  const std::string all = takeLines();
  const std::string giveUp = "ERROR: gave up sending email kept in \"" + *path +
                             "\" after 78 attempts: 554 refused; "
                             "moved to \"" +
                             moved.string() + "\"\n";
  EXPECT_TRUE(all.ends_with("next attempt in 57m\n" + giveUp)) << all;
}

TEST_F(SpoolTest, ResumeSendsWhatAnEarlierRunKept) {
  auto first = queue->Keep(sample());
  entry other = sample();
  other.Form.Name = "Bob";
  auto second = queue->Keep(other);
  ASSERT_TRUE(first && second);
  std::ofstream(dir / ".1-2-3.tmp") << "half";
  std::ofstream(dir / "failed" / "0-1-1.mail") << "given up";
  std::ofstream(dir / "notes.txt") << "not ours";

  // A new spool is needed here: `queue` still knows both files from Keep, and its own scan would
  // leave them alone.
  auto restarted = newSpool();
  ASSERT_TRUE(restarted->Open());
  restarted->Resume();
  EXPECT_TRUE(sent.empty()) << "attempts run on a thread of their own";
  EXPECT_TRUE(fs::exists(dir / ".1-2-3.tmp")) << "the start waits for nothing";
  tasks.RunSpawned();
  EXPECT_FALSE(fs::exists(dir / ".1-2-3.tmp")) << "a half-written file stays";
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Form.Name, "Ann");
  EXPECT_EQ(sent[1].Form.Name, "Bob");
  EXPECT_EQ(files(dir), std::vector<fs::path>{dir / "notes.txt"});
  EXPECT_EQ(readAll(dir / "failed" / "0-1-1.mail"), "given up");
  // The attempt count is not part of the file, so it begins again at 1 after a restart.
  EXPECT_EQ(takeLines(), "sent email kept in \"" + *first +
                             "\" at attempt 1\nsent email kept in \"" +
                             *second + "\" at attempt 1\n");
}

// After an outage every kept form is due at once: a few workers take them,
// the earliest accepted first, however their retries fell due.
TEST_F(SpoolTest, RetriesRunOnAFewWorkersInOrderOfAcceptance) {
  constexpr int forms = 3 * RetryWorkers;
  std::vector<std::pair<std::string, entry>> kept;
  for (int i = 0; i < forms; ++i) {
    // One second apart, so that each form has an acceptance time of its own to be ordered by.
    clock.Advance(seconds(1));
    entry e = sample();
    e.Form.Name = std::to_string(i);
    auto path = queue->Keep(e);
    ASSERT_TRUE(path);
    kept.emplace_back(*path, e);
  }
  // First attempts in the reverse order: the last accepted is due first.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    // The failures are spaced too, so the retries fall due with form 11 first and form 0 last.
    // Sending in the order of the timers would therefore give the reverse of what is expected.
    clock.Advance(seconds(1));
    outcomes.push_back(base::Fail("421 busy"));
    EXPECT_FALSE(queue->Deliver(it->first, it->second));
  }
  sent.clear();
  // Each retry is due a minute after its failure, so two minutes cover all twelve.
  clock.Advance(minutes(2));
  tasks.RunDue();
  EXPECT_EQ(tasks.Spawned(), static_cast<std::size_t>(RetryWorkers))
      << "a task per retry";
  tasks.RunSpawned();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(forms));
  for (int i = 0; i < forms; ++i)
    EXPECT_EQ(sent[static_cast<std::size_t>(i)].Form.Name, std::to_string(i));
  EXPECT_EQ(countKept(), 0u);
  // Delivered within one second: a few lines, then their count.
  const std::string said = takeLines();
  std::size_t written = 0;
  for (std::size_t at = 0;
       (at = said.find("sent email kept in ", at)) != std::string::npos; ++at)
    ++written;
  // Twelve deliveries fall into one second of fake time: five are written out, and the other seven
  // appear as a count once the second is over.
  EXPECT_EQ(written, 5u) << said;
  clock.Advance(seconds(1));
  tasks.RunDue();
  EXPECT_EQ(takeLines(), "sent email kept: " + std::to_string(forms - 5) +
                             " more like this in the last second\n");
}

TEST_F(SpoolTest, ResumeTakesTheFormsInOrderOfAcceptance) {
  // By name "1000-..." comes before "999-...".
  for (const auto& [name, accepted] : {std::pair{"1000-7-1.mail", 1000},
                                       {"999-7-2.mail", 999},
                                       {"1000-6-3.mail", 1000}}) {
    entry e = sample();
    e.Accepted = accepted;
    e.Form.Name = name;
    std::ofstream(dir / name) << encodeEntry(e);
  }
  queue->Resume();
  tasks.RunSpawned();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Form.Name, "999-7-2.mail");
  EXPECT_EQ(sent[1].Form.Name, "1000-6-3.mail");
  EXPECT_EQ(sent[2].Form.Name, "1000-7-1.mail");
}

// What else may lie in the spool: nothing of it can hold the start, follow
// a link out of the folder or be read beyond a form's size.
TEST_F(SpoolTest, ResumeTakesOnlyRegularFilesOfAFormsSize) {
  os::TempDir elsewhere{"spool_outside"};
  const fs::path outside = fs::path(elsewhere.Path()) / "form.mail";
  // A valid form, so that following the link would show up as a sent mail or a changed file.
  std::ofstream(outside) << encodeEntry(sample());
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool movedToFailed;
  };
  // Opening a FIFO without a writer would block the worker, a link could lead out of the
  // directory, and the sparse file has a proper first line but a length that must be refused
  // before reading. Only the last is a regular file, so it alone is moved; the others stay where
  // they are.
  const Case cases[] = {
      {"fifo",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       false},
      {"link to a form",
       [&](const fs::path& p) { fs::create_symlink(outside, p); }, false},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"2 GiB sparse",
       [](const fs::path& p) {
         std::ofstream(p) << "contact-form 1\n";
         fs::resize_file(p, std::uintmax_t{2} << 30);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path odd = dir / "5-5-5.mail";
    c.make(odd);
    auto restarted = newSpool();
    restarted->Resume();
    EXPECT_FALSE(fs::exists(dir / "failed" / odd.filename()))
        << "nothing is read before Resume returns";
    tasks.RunSpawned();
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(fs::exists(dir / "failed" / odd.filename()), c.movedToFailed);
    EXPECT_EQ(readAll(outside), encodeEntry(sample()));
    const std::string said = takeLines();
    if (c.movedToFailed) {
      EXPECT_NE(said.find("read " + odd.string() + ": larger than 65536 bytes"),
                std::string::npos)
          << said;
    }
    // Removes a link itself, not the file it points to, so `outside` survives for the next round.
    fs::remove_all(odd);
    fs::remove_all(dir / "failed" / odd.filename());
  }
}

// Descriptors or memory running out while a kept form is read say nothing
// of the form: it stays and is tried again, never moved to failed/.
TEST_F(SpoolTest, APassingShortageIsNoVerdictOnTheFile) {
  for (const char* why : {"too many open files", "cannot allocate memory",
                          "input/output error"}) {
    SCOPED_TRACE(why);
    auto path = queue->Keep(sample());
    ASSERT_TRUE(path);
    int faultsLeft = 1;
    faults.openFault = [&](const std::string& p) -> std::optional<base::Error> {
      // Only opens of this file use up the fault: the first finds 1 and fails, the second finds 0
      // and goes through. Other paths leave the count alone.
      if (p != *path || faultsLeft-- <= 0) return std::nullopt;
      return base::Error{base::Code::Transient, "open " + p + ": " + why};
    };
    auto restarted = newSpool();
    restarted->Resume();
    tasks.RunSpawned();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(fs::exists(*path));
    EXPECT_TRUE(files(dir / "failed").empty());
    // A failed read is handled like a failed send, with the first retry after a minute.
    EXPECT_EQ(takeLines(), "cannot send email: open " + *path + ": " + why +
                               "; kept in \"" + *path +
                               "\", next attempt in 1m\n");
    EXPECT_EQ(advance(minutes(1)), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(fs::exists(*path));
    // The hook refers to variables of this round and must be gone before they are.
    faults.openFault = nullptr;
    sent.clear();
    takeLines();
  }
}

TEST_F(SpoolTest, ReportsItsOwnDepth) {
  auto first = queue->Keep(sample());
  auto second = queue->Keep(sample());
  ASSERT_TRUE(first && second);
  std::ofstream(dir / ".1-2-3.tmp") << "half";
  std::ofstream(dir / "notes.txt") << "not ours";
  std::ofstream(dir / "failed" / "0-1-1.mail") << "given up";
  EXPECT_EQ(queue->Waiting(), 2u);
  EXPECT_EQ(queue->GivenUp(), 1u);
  // Removed behind the spool's back: the count follows because it is read from the directory, not
  // from memory.
  fs::remove(*first);
  EXPECT_EQ(queue->Waiting(), 1u);
}

// The start-up scan runs while new forms are kept: a form kept meanwhile is
// left to its own attempt, never sent a second time by the scan.
TEST_F(SpoolTest, ResumeLeavesAFormKeptMeanwhileToItsOwnAttempt) {
  auto path = queue->Keep(sample());
  ASSERT_TRUE(path);
  // Called on the same spool that kept the form, unlike in the restart tests. The file is already
  // in its `known` set, so the scan skips it; otherwise the mail would go out twice.
  queue->Resume();
  tasks.RunSpawned();
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(queue->Deliver(*path, sample()));
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(tasks.Pending(), 0u);
}

TEST_F(SpoolTest, ResumeCountsTheGiveUpFromAcceptance) {
  auto path = queue->Keep(sample());
  ASSERT_TRUE(path);
  // The service was down for almost the whole give-up time.
  clock.Advance(hours(72) - seconds(30));
  outcomes = {base::Fail("421 busy"), base::Fail("421 busy")};
  auto restarted = newSpool();
  restarted->Resume();
  tasks.RunSpawned();
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(takeLines(), "cannot send email: 421 busy; kept in \"" + *path +
                             "\", next attempt in 30s\n");
  EXPECT_EQ(advance(seconds(30)), 1);
  EXPECT_TRUE(fs::exists(dir / "failed" / fs::path(*path).filename()));
  EXPECT_TRUE(takeLines().starts_with("ERROR: gave up sending email kept in"));
}

TEST_F(SpoolTest, AForeignFileGoesToFailed) {
  std::ofstream(dir / "9-9-9.mail") << "contact-form 1\ncut off";
  queue->Resume();
  tasks.RunSpawned();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(readAll(dir / "failed" / "9-9-9.mail"), "contact-form 1\ncut off");
  // Decoding fails before anything is sent, hence 0 attempts, and there is no retry since waiting
  // would not change the bytes.
  EXPECT_EQ(takeLines(), "ERROR: gave up sending email kept in \"" +
                             (dir / "9-9-9.mail").string() +
                             "\" after 0 attempts: not a kept contact form; "
                             "moved to \"" +
                             (dir / "failed" / "9-9-9.mail").string() + "\"\n");
}

TEST_F(SpoolTest, AFileRemovedMeanwhileEndsItsRetries) {
  auto path = queue->Keep(sample());
  ASSERT_TRUE(path);
  outcomes = {base::Fail("421 busy")};
  EXPECT_FALSE(queue->Deliver(*path, sample()));
  fs::remove(*path);
  takeLines();
  // The retry task still runs, finds no file and ends without a send, a report or a new timer.
  EXPECT_EQ(advance(minutes(1)), 1);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(tasks.Pending(), 0u);
  EXPECT_EQ(takeLines(), "");
}

// Request threads keep and try forms at once: every form gets its own whole
// file, and each failed one exactly one retry.
TEST_F(SpoolTest, ConcurrencyKeepsFromManyThreads) {
  constexpr int threads = 8;
  constexpr int perThread = 10;
  // Forty successes and forty failures for eighty sends. Which thread gets which is left to
  // chance, but the totals are fixed.
  for (int i = 0; i < threads * perThread / 2; ++i) {
    outcomes.push_back({});
    outcomes.push_back(base::Fail("421 busy"));
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([this, t] {
      for (int i = 0; i < perThread; ++i) {
        entry e = sample();
        e.Form.Name = std::to_string(t) + "/" + std::to_string(i);
        auto path = queue->Keep(e);
        ASSERT_TRUE(path) << path.error().message;
        static_cast<void>(queue->Deliver(*path, e));
      }
    });
  }
  // After the joins nothing else touches `sent`, so it can be read without the lock.
  for (std::thread& w : workers) w.join();
  const std::size_t failures = threads * perThread / 2;
  EXPECT_EQ(sent.size(), 2 * failures);
  // And the count of the failure lines left out, written a second later.
  EXPECT_EQ(tasks.Pending(), failures + 1);
  std::set<std::string> names;
  for (const fs::path& p : files(dir)) {
    auto e = decodeEntry(readAll(p));
    ASSERT_TRUE(e) << p;
    names.insert(e->Form.Name);
  }
  // A set drops repeated names, so forty of them show that every failed form still has a file with
  // its own content.
  EXPECT_EQ(names.size(), failures);
}

}  // namespace
}  // namespace contact
