/*
 * Drives the contact handler with in-memory requests and checks the status, the JSON answer, the
 * mails handed over, the stored challenge, the picture file and the text reported. A fixture puts
 * a new challenge store, a temporary directory and a capturing report sink in place, then issues
 * one known challenge. Tests change a valid form member by member and post it through one of the
 * handler's overloads, where a recording function stands in for the mail server. Since a right
 * answer uses up the challenge, table tests issue it again before each case. Time moves only when
 * a test advances the fake clock.
 */
#include "back/pkg/contact/contact.h"

#include <stdlib.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "back/pkg/captcha/captcha.h"
#include "back/pkg/conf/conf.h"
#include "back/pkg/contact/mail.h"
#include "back/pkg/contact/spool.h"
#include "back/pkg/guard/defences.h"
#include "back/pkg/guard/list_file.h"
#include "back/pkg/guard/rules.h"
#include "back/pkg/guard/work.h"
#include "captchaengine/captcha.h"
#include "captchaengine/store.h"
#include "platform/base/diag.h"
#include "platform/http/fake.h"
#include "platform/os/fake.h"
#include "platform/os/file.h"
#include "platform/os/random.h"
#include "platform/os/report_limit.h"
#include "platform/os/temp_dir.h"
#include "platform/smtp/smtp.h"

namespace contact {
namespace {

namespace fs = std::filesystem;

// Twenty letters, the form of an issued id; the tests of malformed ids vary its length or put a
// '/' or '.' in it.
const std::string challengeId = "AbCdEfGhIjKlMnOpQrSt";
// The store holds digits as the numbers 0 to 9 while a form sends text, so this value and
// rightDigits must be changed together.
const captchaengine::Digits challengeDigits = {3, 1, 4, 1, 5, 9};
const std::string rightDigits = "314159";

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// A JSON string holding `text` as is: the tests write escapes themselves.
std::string str(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Members of a form: each key with its value as raw JSON text, or nullopt to
// leave the member out.
using members = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A valid form for the test challenge with `changes` applied: a known key
// takes its new value in place, a new key is added at the end.
std::string form(const members& changes = {}) {
  // The order matters to the tests that cut the text: name is first and captchaDigits last, so
  // removing the outer braces leaves a member list that can be extended at either end.
  members all = {
      {"name", str("Ann")},
      {"email", str("ann@example.org")},
      {"phone", str("+1 555 0100")},
      {"company", str("Acme")},
      {"message", str("Hello")},
      {"captchaId", str(challengeId)},
      {"captchaDigits", str(rightDigits)},
  };
  for (const auto& change : changes) {
    // Keys are compared exactly, so a change for "NAME" does not replace "name" but is added
    // beside it. A test of another letter case must therefore also drop the usual key with
    // nullopt.
    auto it = std::find_if(all.begin(), all.end(), [&](const auto& m) {
      return m.first == change.first;
    });
    if (it == all.end()) {
      all.push_back(change);
    } else {
      it->second = change.second;
    }
  }
  std::string out = "{";
  for (const auto& [key, value] : all) {
    if (!value) continue;
    // A size above 1 means that a member already follows the "{". Testing the text rather than the
    // index keeps the commas right when the first member is left out.
    if (out.size() > 1) out += ",";
    out += str(key) + ":" + *value;
  }
  return out + "}";
}

// Fixture for the handler tests. The configuration, the challenge store and the report sink it
// sets are process-wide, so two of these tests cannot run at the same time in one process. The
// store is replaced for each test, while the fake clock keeps its time from one test to the next;
// tests may rely only on time passed since issue().
class HandleSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf::Conf.CaptchaDirectory = dir.string();
    conf::Conf.SMTPUsername = "Form <form@example.com>";
    conf::Conf.SMTPReceiver = "sales@example.com";
    // A store whose sweeps are only recorded, so nothing runs behind the
    // test's back.
    static auto& scheduler = *new os::FakeScheduler(storeClock());
    // The store stays installed after the fixture object is gone, which is why its clock and
    // scheduler are statics that are never deleted rather than members.
    captchaengine::SetCustomStore(captchaengine::NewMemoryStore(
        captchaengine::CollectNum, captchaengine::Expiration, storeClock(),
        scheduler));
    // The lock is needed because the concurrency test runs the handler on several threads, and
    // each of them may report.
    base::SetSink([this](std::string_view text) {
      std::lock_guard lock(mutex);
      reported += text;
    });
    // Comes last because it writes into the store installed above and puts the picture at the path
    // the handler will look for.
    issue();
  }

  // The sink holds a pointer to this fixture; left in place, a later message would be appended to
  // a destroyed string.
  void TearDown() override { base::SetSink({}); }

  // Stores the test challenge and writes its picture.
  void issue() {
    // May be called repeatedly: it puts the same id and digits back after an answer used them up,
    // and the waiting time counts anew from the clock's current time. The temporary stream closes
    // at the end of its statement, so the picture is complete on disk before the handler runs.
    captchaengine::globalStore->Set(challengeId, challengeDigits);
    std::ofstream(picture()) << "png";
  }

  std::string picture() const { return captcha::ImagePath(challengeId); }

  // The false makes Get leave the challenge in the store, so looking does not use it up. An empty
  // result means that it was consumed.
  bool answerable() const {
    return !captchaengine::globalStore->Get(challengeId, false).empty();
  }

  // The clock of the test store: advancing it ages every challenge.
  static os::FakeClock& storeClock() {
    static auto& clock = *new os::FakeClock;
    return clock;
  }

  // post behind the spam `defences`.
  int postBehind(const guard::Defences& defences, const std::string& body) {
    http::FakeRequest request("POST", "/api/contact/send", body);
    http::ResponseWriter w;
    // Default mail options draw no Message-ID, so the system's random source has no effect on the
    // result, and the null spool sends mails straight to send(). Unlike post(), this helper leaves
    // bodyReads alone.
    handleSend(w, *request, files, mailsWith(MailOptions{}), os::SystemRandom(),
               nullptr, defences, refusedLines);
    answered = std::string(w.Body());
    return w.Status();
  }

  // Runs the handler on `body` and returns the status; the answer's body is
  // kept in `answered`.
  int post(const std::string& body, std::string method = "POST") {
    http::FakeRequest request(std::move(method), "/api/contact/send", body);
    http::ResponseWriter w;
    // Takes the overload without options, spool or defences, so what these tests see is the plain
    // behaviour.
    handleSend(w, *request, files, [this](const mail& m) { return send(m); });
    bodyReads = request.BodyReads;
    answered = std::string(w.Body());
    return w.Status();
  }

  // A sender with `options` whose mails go to send().
  sender mailsWith(const MailOptions& options) {
    // The options and the callback for a taken mail are dropped, and the callback is not called:
    // the caller learns the outcome from the returned result alone.
    return sender{options,
                  [this](const MailOptions&, const mail& m,
                         const std::function<void()>&) { return send(m); }};
  }

  base::Result<void> send(const mail& m) {
    std::lock_guard lock(mutex);
    pictureAtSend = fs::exists(picture());
    // The mail is recorded before the failure is returned, so mails counts attempts and not
    // successes. The spool test relies on this when it expects one mail from a server that is
    // down.
    mails.push_back(m);
    if (sendFailure) return *sendFailure;
    return {};
  }

  std::string reportedText() {
    std::lock_guard lock(mutex);
    return reported;
  }

  // Room for every line a test causes.
  os::FakeScheduler lineScheduler{storeClock()};
  // Takes lineScheduler in its constructor, so that member has to stay declared before it: members
  // are built in the order of declaration.
  os::ReportLimit refusedLines{"contact form refused", 1000, storeClock(),
                               lineScheduler};
  os::TempDir temp{"contact_test"};
  const fs::path dir = temp.Path();
  // Works on the real files until a test sets a fault such as removeFault, so pictures are truly
  // deleted by default.
  os::FaultyFiles files{os::RealFiles()};
  std::optional<base::Error> sendFailure;
  int bodyReads = 0;
  std::string answered;

  std::mutex mutex;  // guards every field below
  std::vector<mail> mails;
  bool pictureAtSend = false;
  std::string reported;
};

// An id taken from a request reaches neither the store nor a file name
// unless it has the form of an issued one: a store holding "../outside/victim"
// (a shared one anybody may write to) must not steer a removal.
TEST_F(HandleSendTest, AnIdNotOfTheIssuedFormIs418BeforeStoreAndFiles) {
  // Sits beside dir, so "../outside/victim" joined to dir and given ".png" would name the victim
  // file made below.
  const fs::path outside = dir.parent_path() / "outside";
  fs::create_directories(outside);
  // Each id breaks the issued form in one way: a path, 19 letters, 21 letters, then 20 characters
  // with a '/' and 20 with a '.'.
  const std::string ids[] = {
      "../outside/victim",    "AbCdEfGhIjKlMnOpQrS",  "AbCdEfGhIjKlMnOpQrStU",
      "AbCdEfGhIjKlMnOpQr/t", "AbCdEfGhIjKlMnOpQr.t",
  };
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    std::ofstream(outside / "victim.png") << "keep";
    std::ofstream(dir / (id.substr(0, 5) + ".png")) << "keep";
    // The store knows the odd id with the digits the form sends, so a lookup would succeed. The
    // 418 can then come only from the check of the id's form.
    captchaengine::globalStore->Set(id, challengeDigits);
    mails.clear();
    EXPECT_EQ(post(form({{"captchaId", str(id)}})), 418);
    EXPECT_TRUE(mails.empty());
    EXPECT_TRUE(fs::exists(outside / "victim.png"));
    // A lookup that used the challenge up would have left an empty result here.
    EXPECT_EQ(captchaengine::globalStore->Get(id, false), challengeDigits)
        << "the store was not asked";
  }
  // The folder lies outside the fixture's own directory, so it is removed by hand.
  fs::remove_all(outside);
}

// Bounds are counted in bytes of the decoded text: 200 for name, email, phone and company, 10000
// for the message. A two-byte letter fits 100 times (200) but not 101 times (202), also when
// written as a six-character escape. An invalid byte or lone surrogate counts as the three bytes
// of the replacement character: 66 * 3 + 2 = 200 passes, and one more letter makes 201.
TEST_F(HandleSendTest, FormsAndTheirStatus) {
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  // For the repeated keys, substr(1, size - 2) strips both braces and substr(0, size - 1) only the
  // closing one, so another "name" can be put first or last; the last one counts. The nesting case
  // adds up to 1 for the form, 999 arrays and 1 inner object, 1001 levels. The padding alone is as
  // long as the body limit, so the rest of the form takes the body over it.
  const std::vector<Case> cases = {
      {"a valid form", form(), 200},
      {"name of 200 bytes", form({{"name", str(repeat("n", 200))}}), 200},
      {"name of 201 bytes", form({{"name", str(repeat("n", 201))}}), 400},
      {"email of 200 bytes", form({{"email", str(repeat("e", 200))}}), 200},
      {"email of 201 bytes", form({{"email", str(repeat("e", 201))}}), 400},
      {"phone of 200 bytes", form({{"phone", str(repeat("1", 200))}}), 200},
      {"phone of 201 bytes", form({{"phone", str(repeat("1", 201))}}), 400},
      {"company of 200 bytes", form({{"company", str(repeat("c", 200))}}), 200},
      {"company of 201 bytes", form({{"company", str(repeat("c", 201))}}), 400},
      {"message of 10000 bytes", form({{"message", str(repeat("m", 10000))}}),
       200},
      {"message of 10001 bytes", form({{"message", str(repeat("m", 10001))}}),
       400},
      {"name of 100 two-byte characters",
       form({{"name", str(repeat("\xC3\xA9", 100))}}), 200},
      {"name of 101 two-byte characters",
       form({{"name", str(repeat("\xC3\xA9", 101))}}), 400},
      {"escapes counted decoded: 100 two-byte characters",
       form({{"name", str(repeat("\\u00e9", 100))}}), 200},
      {"escapes counted decoded: 101 two-byte characters",
       form({{"name", str(repeat("\\u00e9", 101))}}), 400},
      {"invalid bytes count 3 each: 66 of them and 2 letters",
       form({{"name", str(repeat("\xFF", 66) + "ab")}}), 200},
      {"invalid bytes count 3 each: 66 of them and 3 letters",
       form({{"name", str(repeat("\xFF", 66) + "abc")}}), 400},
      {"lone surrogates count 3 each: 66 of them and 2 letters",
       form({{"name", str(repeat("\\ud800", 66) + "ab")}}), 200},
      {"lone surrogates count 3 each: 66 of them and 3 letters",
       form({{"name", str(repeat("\\ud800", 66) + "abc")}}), 400},
      {"no phone and company",
       form({{"phone", std::nullopt}, {"company", std::nullopt}}), 200},
      {"null phone and company", form({{"phone", "null"}, {"company", "null"}}),
       200},
      {"empty name", form({{"name", str("")}}), 400},
      {"empty email", form({{"email", str("")}}), 400},
      {"empty message", form({{"message", str("")}}), 400},
      {"empty challenge id", form({{"captchaId", str("")}}), 400},
      {"empty digits", form({{"captchaDigits", str("")}}), 400},
      {"no name", form({{"name", std::nullopt}}), 400},
      {"null name", form({{"name", "null"}}), 400},
      {"a blank name is not empty", form({{"name", str(" ")}}), 200},
      {"keys in another letter case",
       form({{"name", std::nullopt},
             {"message", std::nullopt},
             {"captchaId", std::nullopt},
             {"NAME", str("Ann")},
             {"Message", str("Hi")},
             {"CAPTCHAID", str(challengeId)}}),
       200},
      {"repeated key, the last one good",
       "{\"name\":\"\"," + form().substr(1, form().size() - 2) +
           ",\"name\":\"Bob\"}",
       200},
      {"repeated key, the last one empty",
       form().substr(0, form().size() - 1) + ",\"name\":\"\"}", 400},
      {"extra keys of any kind",
       form({{"extra", "[1,{\"a\":null},\"x\"]"},
             {"count", "5"},
             {"ok", "true"},
             {"none", "null"},
             {"deep", "{\"name\":{}}"}}),
       200},
      {"text after the object", form() + "trailing {\"", 200},
      {"a number for phone", form({{"phone", "5"}}), 400},
      {"true for company", form({{"company", "true"}}), 400},
      {"an object for name", form({{"name", "{}"}}), 400},
      {"an array for digits", form({{"captchaDigits", "[\"314159\"]"}}), 400},
      {"a number for phone in another letter case", form({{"PHONE", "5"}}),
       400},
      {"an empty body", "", 400},
      {"blanks only", " \r\n", 400},
      {"an empty array", "[]", 400},
      {"null", "null", 400},
      {"a text", str("name"), 400},
      {"a number", "42", 400},
      {"not JSON", "name=Ann&email=ann@example.org", 400},
      {"an object cut short", form().substr(0, form().size() - 1), 400},
      {"1001 levels of nesting, the form's object included",
       form({{"deep", repeat("[", 999) + "{}" + repeat("]", 999)}}), 400},
      {"100000 levels of nesting",
       form({{"deep", repeat("[", 100000) + repeat("]", 100000)}}), 400},
      {"a byte-order mark first", "\xEF\xBB\xBF" + form(), 400},
      {"a body over 1 MiB",
       form({{"padding", str(std::string(http::MaxBodyBytes, 'p'))}}), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that ends in 200 consumes the challenge and deletes the picture; without a new one
    // the next valid form would get 418.
    issue();
    mails.clear();
    EXPECT_EQ(post(c.body), c.status);
    if (c.status == 200) {
      EXPECT_EQ(answered, "{\"success\":true}");
      EXPECT_EQ(mails.size(), 1u);
    } else {
      EXPECT_EQ(answered, "{\"success\":false}");
      // A form refused for its fields must leave the challenge and its picture usable, so that the
      // visitor can correct the field and send the same answer again.
      EXPECT_TRUE(answerable()) << "a bad form consumed the challenge";
      EXPECT_TRUE(mails.empty());
      EXPECT_TRUE(fs::exists(picture()));
    }
  }
  // Checked once after the loop because the text gathers over the cases: neither accepted nor
  // malformed forms write a diagnostic.
  EXPECT_EQ(reportedText(), "");
}

// The form is valid and its challenge open, so only the method can cause the refusal. Methods are
// matched by letter case, hence "post" in the list. One challenge serves the whole loop because a
// refused method does not touch it.
TEST_F(HandleSendTest, OtherMethodsAreRefusedUnread) {
  for (const char* method : {"GET", "post", "PUT", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(post(form(), method), 405);
    EXPECT_EQ(answered, "{\"success\":false}");
    EXPECT_EQ(bodyReads, 0);
    EXPECT_TRUE(answerable());
  }
  EXPECT_TRUE(mails.empty());
}

TEST_F(HandleSendTest, RightAnswerDeletesThePictureAndSendsTheForm) {
  // The text after JSON decoding, where the form below carries escapes. The line with a lone dot
  // must reach the mail record unchanged, although such a line ends the message in SMTP.
  const std::string message = "Line one\n.\nnon-ASCII: \xC3\xA9";
  ASSERT_EQ(post(form({{"message", str("Line one\\n.\\nnon-ASCII: \\u00e9")},
                       {"phone", "null"},
                       {"company", std::nullopt}})),
            200);
  EXPECT_EQ(answered, "{\"success\":true}");
  // An assertion that stops the test, because mails[0] below would be out of range on an empty
  // list.
  ASSERT_EQ(mails.size(), 1u);
  const mail& m = mails[0];
  EXPECT_EQ(m.From, "Form <form@example.com>");
  EXPECT_EQ(m.To, "sales@example.com");
  EXPECT_EQ(m.Form.Name, "Ann");
  EXPECT_EQ(m.Form.Email, "ann@example.org");
  EXPECT_EQ(m.Form.Phone, "");
  EXPECT_EQ(m.Form.Company, "");
  EXPECT_EQ(m.Form.Message, message);
  EXPECT_EQ(m.MessageId, "");
  // send() looks at the file while the mail is handed over, which proves the order; the check
  // after the post would also hold if the picture were deleted last.
  EXPECT_FALSE(pictureAtSend) << "the picture goes before the mail";
  EXPECT_FALSE(fs::exists(picture()));
  EXPECT_EQ(reportedText(), "");
  // Sends the very form that just succeeded, so the refusal can come only from the used-up
  // challenge.
  EXPECT_EQ(post(form()), 418) << "a challenge is answered once";
}

TEST_F(HandleSendTest, RefusedAnswers) {
  struct Case {
    const char* name;
    std::string body;
    bool consumed;  // whether the challenge is gone afterwards
  };
  // A wrong answer made of digits costs the challenge, even when it is too short, so a visitor
  // cannot keep guessing. An answer with a letter is refused without using it up. The unknown id
  // has the issued form but names no stored challenge, and the test's own one stays open.
  const Case cases[] = {
      {"wrong digits", form({{"captchaDigits", str("314158")}}), true},
      {"too few digits", form({{"captchaDigits", str("31415")}}), true},
      {"a letter among the digits", form({{"captchaDigits", str("31415a")}}),
       false},
      {"an unknown id", form({{"captchaId", str("ZZZZZZZZZZZZZZZZZZZZ")}}),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issue();
    EXPECT_EQ(post(c.body), 418);
    EXPECT_EQ(answered, "{\"success\":false}");
    EXPECT_EQ(answerable(), !c.consumed);
    // Only a right answer deletes the picture, so it remains even where the challenge is gone.
    EXPECT_TRUE(fs::exists(picture())) << "the picture waits for its removal";
  }
  EXPECT_TRUE(mails.empty());
  EXPECT_EQ(reportedText(), "");
}

// The defences as configured: each one on its own, answering as a refused
// challenge or as a sent form.
struct defenceSet {
  guard::Defences honeypot, honeypotSent, work, workSent, wait, waitSent;
};

defenceSet defenceSets() {
  defenceSet s;
  // Each base set turns on one defence and leaves the others at their defaults, so a refusal in
  // the table can be traced to a single cause.
  s.honeypot.HoneypotField = "website";
  s.work.WorkBits = 8;
  s.work.WorkKey = "0123456789abcdef-shared-secret";
  s.wait.MinFillTime = std::chrono::seconds(3);
  // The pairs hold pointers so that the loop writes into s. The copy must come before the flag is
  // set, or it would overwrite it.
  for (auto [from, to] :
       {std::pair{&s.honeypot, &s.honeypotSent},
        std::pair{&s.work, &s.workSent}, std::pair{&s.wait, &s.waitSent}}) {
    *to = *from;
    to->TrapLooksSent = true;
  }
  return s;
}

TEST_F(HandleSendTest, DefencesKeepCaughtFormsFromTheMail) {
  const defenceSet d = defenceSets();
  // Solved once and reused for the whole table: issuing the same id again or advancing the clock
  // does not change its work, and workSent has the same settings.
  const std::string solved = guard::Solve(guard::WorkOf(d.work, challengeId));
  const std::string otherSolved =
      guard::Solve(guard::WorkOf(d.work, "ZZZZZZZZZZZZZZZZZZZZ"));
  // Guards the table's premise: a solution found for one id could by chance also fit another, and
  // the "work of another challenge" case would then fail for no fault of the handler.
  ASSERT_NE(guard::CheckWork(d.work, challengeId, otherSolved), std::nullopt);
  const std::string refused = R"({"success":false})";
  const std::string sent = R"({"success":true})";
  struct Case {
    const char* name;
    // A reference, so the sets in d must outlive the table. The case written with {} binds to a
    // temporary that lives as long as this array; copying the cases into a vector would leave that
    // reference dangling.
    const guard::Defences& defences;
    std::string body;
    os::Duration waited;
    int status;
    std::string answer;
    bool mailed;
    bool consumed;
    std::string line;  // after "contact form refused: "
  };
  // The cases fix the order of the checks. Work comes before the challenge: a form without it
  // keeps the challenge, and TrapLooksSent does not soften its 418. The traps come after a right
  // answer: a filled honeypot with wrong digits is an ordinary refusal with no line. The minimum
  // time is inclusive: 2999 ms is "early", 3 s passes.
  const Case cases[] = {
      {"honeypot filled",
       d.honeypot,
       form({{"website", str("http://x")}}),
       {},
       418,
       refused,
       false,
       true,
       "honeypot"},
      {"honeypot filled, answered as sent",
       d.honeypotSent,
       form({{"website", str("x")}}),
       {},
       200,
       sent,
       false,
       true,
       "honeypot"},
      {"honeypot empty",
       d.honeypot,
       form({{"website", str("")}}),
       {},
       200,
       sent,
       true,
       true,
       ""},
      {"honeypot absent", d.honeypot, form(), {}, 200, sent, true, true, ""},
      {"honeypot filled and wrong digits",
       d.honeypot,
       form({{"website", str("x")}, {"captchaDigits", str("000000")}}),
       {},
       418,
       refused,
       false,
       true,
       ""},
      {"no honeypot: the key is unknown",
       {},
       form({{"website", str("x")}}),
       {},
       200,
       sent,
       true,
       true,
       ""},
      {"work missing", d.work, form(), {}, 418, refused, false, false, "work"},
      {"work missing, traps answered as sent",
       d.workSent,
       form(),
       {},
       418,
       refused,
       false,
       false,
       "work"},
      {"work of another challenge",
       d.work,
       form({{"captchaWork", str(otherSolved)}}),
       {},
       418,
       refused,
       false,
       false,
       "work"},
      {"work done",
       d.work,
       form({{"captchaWork", str(solved)}}),
       {},
       200,
       sent,
       true,
       true,
       ""},
      {"work done, digits wrong",
       d.work,
       form({{"captchaWork", str(solved)}, {"captchaDigits", str("000000")}}),
       {},
       418,
       refused,
       false,
       true,
       ""},
      {"right answer at once",
       d.wait,
       form(),
       {},
       418,
       refused,
       false,
       true,
       "early"},
      {"right answer at once, answered as sent",
       d.waitSent,
       form(),
       {},
       200,
       sent,
       false,
       true,
       "early"},
      {"right answer just too soon", d.wait, form(),
       std::chrono::milliseconds(2999), 418, refused, false, true, "early"},
      {"right answer after the wait", d.wait, form(), std::chrono::seconds(3),
       200, sent, true, true, ""},
      {"wrong answer at once",
       d.wait,
       form({{"captchaDigits", str("000000")}}),
       {},
       418,
       refused,
       false,
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issue();
    // Must follow issue(), since the waiting time counts from there; an empty duration is zero, an
    // answer at once.
    storeClock().Advance(c.waited);
    {
      std::lock_guard lock(mutex);
      mails.clear();
      reported.clear();
    }
    EXPECT_EQ(postBehind(c.defences, c.body), c.status);
    EXPECT_EQ(answered, c.answer);
    EXPECT_EQ(mails.size(), c.mailed ? 1u : 0u);
    EXPECT_EQ(answerable(), !c.consumed);
    // Tells from the case whether the digits were accepted: the form was mailed, or a trap caught
    // it, which happens only after a right answer. Work is excluded because it is refused before
    // the digits are looked at. With wrong digits the line is empty and nothing is mailed, so this
    // is false and the picture must still exist.
    const bool rightAnswer = c.mailed || (!c.line.empty() && c.line != "work");
    EXPECT_EQ(fs::exists(picture()), !rightAnswer);
    EXPECT_EQ(reportedText(),
              c.line.empty() ? "" : "contact form refused: " + c.line + "\n");
  }
}

TEST_F(HandleSendTest, ContentRulesRefuseOrTag) {
  std::ofstream(dir / "blocked") << "# spammers\nspam.example\n";
  auto domains = std::make_shared<guard::Reloaded<guard::DomainSet>>(
      (dir / "blocked").string(), guard::ParseDomains, files, storeClock(),
      std::chrono::seconds(10), refusedLines);
  // The list has to be read before the cases run; stopping here keeps a failed read from showing
  // up as puzzling results in the domain cases.
  ASSERT_TRUE(domains->Load().has_value());
  guard::Defences refuse;
  // The largest number allowed, not the first refused: one link passes and two are refused.
  refuse.MaxLinks = 1;
  refuse.BlockedDomains = domains;
  guard::Defences tag = refuse;
  tag.TagOnly = true;
  struct Case {
    const char* name;
    const guard::Defences& defences;
    members changes;
    int status;
    std::string verdict;  // of the mail, or of the line when refused
  };
  // Links are summed over the fields: one in company and one in message make 2, above the limit of
  // 1. A blocked domain also covers its subdomains in any letter case, so mail.SPAM.example
  // matches spam.example. The verdict names links before email-domain when both match.
  const Case cases[] = {
      {"one link", refuse, {{"message", str("see http://a.example")}}, 200, ""},
      {"two links refused",
       refuse,
       {{"message", str("http://a.example www.b.example")}},
       400,
       "links"},
      {"links counted over the fields",
       refuse,
       {{"company", str("www.a.example")}, {"message", str("www.b.example")}},
       400,
       "links"},
      {"blocked domain refused",
       refuse,
       {{"email", str("Bot <bot@mail.SPAM.example>")}},
       400,
       "email-domain"},
      {"both refused",
       refuse,
       {{"email", str("bot@spam.example")},
        {"message", str("http://a http://b")}},
       400,
       "links, email-domain"},
      {"both tagged",
       tag,
       {{"email", str("bot@spam.example")},
        {"message", str("http://a http://b")}},
       200,
       "links, email-domain"},
      {"tag: nothing matched", tag, {}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    issue();
    {
      std::lock_guard lock(mutex);
      mails.clear();
      reported.clear();
    }
    EXPECT_EQ(postBehind(c.defences, form(c.changes)), c.status);
    // The content rules run after the answer was accepted, so even a form refused with 400 has
    // used up its challenge, unlike a form refused for a field's bounds.
    EXPECT_FALSE(answerable());
    if (c.status == 400) {
      EXPECT_TRUE(mails.empty());
      EXPECT_EQ(reportedText(),
                "contact form refused: content: " + c.verdict + "\n");
      // A refused form has no mail, so the checks of mails[0] below must not run.
      continue;
    }
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Form.Verdict, c.verdict);
    EXPECT_EQ(reportedText(), "");
  }
}

// With the picture off, a form may come without digits and its work is the answer. The steps share
// one challenge and depend on their order: missing work keeps it, a too early answer consumes it,
// and a new one is accepted after the wait and then used up.
TEST_F(HandleSendTest, WithoutPicturesTheWorkAnswersTheChallengeOnce) {
  guard::Defences d = defenceSets().work;
  d.Picture = false;
  d.MinFillTime = std::chrono::seconds(3);
  const std::string solved = guard::Solve(guard::WorkOf(d, challengeId));
  const members noDigits = {{"captchaDigits", std::nullopt},
                            {"captchaWork", str(solved)}};
  EXPECT_EQ(postBehind(d, form({{"captchaDigits", std::nullopt}})), 418)
      << "no work";
  EXPECT_TRUE(answerable());
  EXPECT_EQ(postBehind(d, form(noDigits)), 418) << "too soon";
  EXPECT_FALSE(answerable());
  // The early answer consumed the first challenge. The solution computed above still fits, because
  // the new one has the same id.
  issue();
  storeClock().Advance(std::chrono::seconds(3));
  EXPECT_EQ(postBehind(d, form(noDigits)), 200);
  EXPECT_EQ(mails.size(), 1u);
  // The work is still correct here; what makes it usable only once is the store, which no longer
  // holds the challenge.
  EXPECT_EQ(postBehind(d, form(noDigits)), 418) << "used up";
  EXPECT_EQ(mails.size(), 1u);
  // Work is tied to the id it was solved for, so it cannot be carried over to another one.
  EXPECT_EQ(postBehind(d, form({{"captchaDigits", std::nullopt},
                                {"captchaId", str("ZZZZZZZZZZZZZZZZZZZZ")},
                                {"captchaWork", str(solved)}})),
            418)
      << "another id";
}

TEST_F(HandleSendTest, ResendingAfterABadFieldKeepsTheChallengesTime) {
  const guard::Defences wait = defenceSets().wait;
  // The empty email gives 400 and leaves the challenge as it was. There is no issue() before the
  // second post, so its acceptance shows that the time still counts from the first issue.
  EXPECT_EQ(postBehind(wait, form({{"email", str("")}})), 400);
  storeClock().Advance(std::chrono::seconds(3));
  EXPECT_EQ(postBehind(wait, form()), 200);
  EXPECT_EQ(mails.size(), 1u);
  EXPECT_EQ(reportedText(), "");
}

TEST_F(HandleSendTest, PictureAlreadyGoneIsSilent) {
  // Removes the file before the handler does, for instance as a cleanup would: a missing picture
  // is neither reported nor a reason to refuse the form.
  fs::remove(picture());
  EXPECT_EQ(post(form()), 200);
  EXPECT_EQ(mails.size(), 1u);
  EXPECT_EQ(reportedText(), "");
}

TEST_F(HandleSendTest, PictureThatCannotBeDeletedIsReportedAndTheMailGoes) {
  // Fails whatever path is removed, so the real file stays and the handler gets the error text
  // repeated in the expected report.
  files.removeFault = [](const std::string& path) {
    return std::optional(base::Fail("remove " + path + ": permission denied"));
  };
  EXPECT_EQ(post(form()), 200);
  EXPECT_EQ(mails.size(), 1u);
  // No line break at the end: the next message continues the line.
  EXPECT_EQ(reportedText(), "ERROR: cannot remove captcha image \"" +
                                picture() + "\": remove " + picture() +
                                ": permission denied");
}

// The failure comes after the right answer, so the challenge and the picture are already gone when
// the visitor gets the 400; another try needs a new challenge.
TEST_F(HandleSendTest, FailedSendingIsReportedAnd400) {
  sendFailure = base::Fail("RCPT TO: 550 5.1.1 no such user");
  EXPECT_EQ(post(form()), 400);
  EXPECT_EQ(answered, "{\"success\":false}");
  EXPECT_EQ(reportedText(),
            "cannot send email: RCPT TO: 550 5.1.1 no such user\n");
  EXPECT_FALSE(answerable()) << "the challenge is not given back";
  EXPECT_FALSE(fs::exists(picture()));
}

TEST_F(HandleSendTest, ConcurrencyOneRightAnswerSendsOnce) {
  constexpr int senders = 20;
  // Holds each thread until all 20 have built their request, so that the handlers run as close
  // together as possible and compete for the same challenge.
  std::barrier start(senders);
  std::atomic<int> accepted = 0;
  std::atomic<int> refused = 0;
  const std::string body = form();
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&] {
      http::FakeRequest request("POST", "/api/contact/send", body);
      http::ResponseWriter w;
      start.arrive_and_wait();
      handleSend(w, *request, files, [this](const mail& m) { return send(m); });
      if (w.Status() == 200) ++accepted;
      if (w.Status() == 418) ++refused;
    });
  }
  // The joins come before the checks because mails is read below without the lock.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(accepted, 1);
  // 1 accepted and 19 refused account for all 20 threads, so no request ended with another status.
  EXPECT_EQ(refused, senders - 1);
  EXPECT_EQ(mails.size(), 1u);
  EXPECT_EQ(reportedText(), "");
}

// Serves the bytes 0xab, 0xac, ... or fails.
class scriptedRandom final : public os::RandomSource {
 public:
  bool fails = false;
  base::Result<void> Fill(std::span<std::uint8_t> out) override {
    if (fails) return base::Fail("getrandom: function not implemented");
    // The counter goes on from one call to the next, so successive draws differ; after 0xff it
    // wraps to 0x00.
    for (std::uint8_t& b : out) b = next++;
    return {};
  }

 private:
  std::uint8_t next = 0xab;
};

TEST_F(HandleSendTest, MessageIdIsDrawnForEachForm) {
  scriptedRandom random;
  // The first value is the name that ends the Message-ID, and the last flag turns the drawing of
  // one on.
  const MailOptions options{"shop.example.net", false, true};
  auto postWith = [&](const std::string& body) {
    http::FakeRequest request("POST", "/api/contact/send", body);
    http::ResponseWriter w;
    handleSend(w, *request, files, mailsWith(options), random, nullptr);
    return w.Status();
  };
  ASSERT_EQ(postWith(form()), 200);
  ASSERT_EQ(mails.size(), 1u);
  // Sixteen bytes, 0xab up to 0xba, written as 32 hex digits.
  EXPECT_EQ(mails[0].MessageId,
            "<abacadaeafb0b1b2b3b4b5b6b7b8b9ba@shop.example.net>");
  issue();
  random.fails = true;
  EXPECT_EQ(postWith(form()), 400);
  // Still the one mail from before: the id is drawn before the mail is handed over, so a failing
  // source stops the form before any sending.
  EXPECT_EQ(mails.size(), 1u);
  EXPECT_EQ(reportedText(),
            "cannot send email: message id: getrandom: function not "
            "implemented\n");
}

// With a spool the form is kept before the mail is tried, and a kept form
// is answered 200 whatever the mail server says; a form that cannot be kept
// is sent as without a spool.
TEST_F(HandleSendTest, SpoolKeepsTheFormFirst) {
  struct Case {
    const char* name;
    bool spoolMissing;
    std::optional<base::Error> failure;
    int status;
    std::size_t filesLeft;
    std::string reportStart;
  };
  const Case cases[] = {
      {"sent at once", false, std::nullopt, 200, 0, ""},
      {"mail server down", false, base::Fail("connect to mx:25: refused"), 200,
       1, "cannot send email: connect to mx:25: refused; kept in \""},
      {"spool gone, sent", true, std::nullopt, 200, 0,
       "ERROR: cannot keep email: open "},
      {"spool gone, server down", true, base::Fail("connect to mx:25: refused"),
       400, 0, "ERROR: cannot keep email: open "},
  };
  scriptedRandom random;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::TempDir spoolTemp{"contact_spool"};
    const fs::path spoolDir = spoolTemp.Path();
    // The spool below works with this clock and scheduler. Declared before it, they are destroyed
    // after it.
    os::FakeClock clock;
    os::FakeScheduler tasks(clock);
    const sender mailer = mailsWith(MailOptions{"example.com", false, true});
    spool kept(
        spoolDir.string(), {},
        [&](const entry& e, const std::function<void()>& taken) {
          return mailer.Send(mail{"Form <form@example.com>",
                                  "sales@example.com", e.Form, e.MessageId},
                             taken);
        },
        clock, [] { return 0; }, tasks);
    // Opening has to succeed while the directory exists; deleting it afterwards makes the later
    // keeping of the form fail, which is the situation the "spool gone" cases need.
    ASSERT_TRUE(kept.Open());
    if (c.spoolMissing) fs::remove_all(spoolDir);
    {
      std::lock_guard lock(mutex);
      mails.clear();
      reported.clear();
    }
    sendFailure = c.failure;
    issue();
    http::FakeRequest request("POST", "/api/contact/send", form());
    http::ResponseWriter w;
    handleSend(w, *request, files, mailer, random, &kept);
    EXPECT_EQ(w.Status(), c.status);
    // One attempt in each case, through the spool's function when the form was kept and straight
    // through mailer when it was not; a failed attempt is recorded too.
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].Form.Name, "Ann");
    EXPECT_FALSE(mails[0].MessageId.empty());
    std::size_t left = 0;
    // Iterating over a missing directory would throw, and the "spool gone" cases have removed it.
    if (fs::exists(spoolDir)) {
      // Counts only files directly in the spool: the iterator does not descend, and subfolders are
      // not regular files.
      for (const auto& item : fs::directory_iterator(spoolDir))
        left += item.is_regular_file();
    }
    EXPECT_EQ(left, c.filesLeft);
    // Only the start is compared, because the rest holds the temporary path or the system's error
    // text.
    EXPECT_TRUE(reportedText().starts_with(c.reportStart)) << reportedText();
    EXPECT_EQ(tasks.Pending(), c.filesLeft) << "a kept form is retried";
  }
}

TEST(SmtpSettingsTest, ImplicitTlsExactlyOnPort465) {
  conf::Config c;
  c.SMTPHost = "mail.example.com";
  c.SMTPUsername = "form@example.com";
  c.SMTPPassword = "pw";
  // The neighbours show that the port is compared as a whole: 4650 begins with 465 and 587 is
  // another mail port, yet neither gets TLS from the first byte. The first element names std::pair
  // so that the list's type can be deduced; the others take it over.
  for (const auto& [port, implicit] : {std::pair{465, true},
                                       {25, false},
                                       {587, false},
                                       {2525, false},
                                       {4650, false},
                                       {65535, false}}) {
    SCOPED_TRACE(port);
    c.SMTPPort = port;
    const smtp::Settings s = smtpSettings(c);
    EXPECT_EQ(s.Port, port);
    EXPECT_EQ(s.ImplicitTls, implicit);
    EXPECT_EQ(s.Host, "mail.example.com");
    EXPECT_EQ(s.Username, "form@example.com");
    EXPECT_EQ(s.Password, "pw");
  }
}

}  // namespace
}  // namespace contact
