/*
 * Checks how a TOML config file ends up in the shared Conf, and which messages appear when it does
 * not. Most tests follow one path: document() builds the file text, parse() resets Conf, writes
 * the file and calls ParseFile, and a sink installed by the fixture collects the printed text in
 * `output`. That text is compared whole with formats expanded by messages(), so extra, absent or
 * reordered messages fail a test. Two kinds of failure are kept apart: a fault while loading gives
 * a single message, while validation of a loaded file reports each bad key. The fixture replaces
 * the process-wide sink, so it has to put the old one back after each test.
 */
#include "back/pkg/conf/conf.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/diag.h"
#include "platform/os/fake.h"
#include "platform/os/file.h"
#include "platform/os/temp_dir.h"

namespace conf {
namespace {

using namespace std::chrono_literals;

// clang-format off
const char* const badHost = "ERROR: bad value for 'bind_host' in config file %q: should be a valid IP address\n";
// The formats have one %q each, which messages() fills with the quoted path of the config file.
// The ranges are spelled out in the text, so a changed limit in the loader has to be changed here
// as well.
const char* const badPort = "ERROR: bad value for 'bind_port' in config file %q: should be an integer in 1-65535\n";
const char* const noSMTPHost = "ERROR: missing value for 'smtp_host' in config file %q\n";
// There is no "missing" form for this key: leaving smtp_port out is expected to give this same
// range message.
const char* const badSMTPPort = "ERROR: bad value for 'smtp_port' in config file %q: should be an integer in 1-65535\n";
const char* const noUsername = "ERROR: missing value for 'smtp_username' in config file %q\n";
const char* const noPassword = "ERROR: missing value for 'smtp_password' in config file %q\n";
const char* const noReceiver = "ERROR: missing value for 'smtp_receiver' in config file %q\n";
const char* const noDirectory = "ERROR: missing value for 'captcha_directory' in config file %q\n";
// Expected when the file itself sets captcha_length to 0. Leaving the key out is fine, as it then
// has the default of 6. Width and height follow the same pattern.
const char* const noLength = "ERROR: missing value for 'captcha_length' in config file %q\n";
const char* const badLength = "ERROR: bad value for 'captcha_length' in config file %q: should be an integer in 1-100\n";
const char* const noWidth = "ERROR: missing value for 'captcha_width' in config file %q\n";
const char* const badWidth = "ERROR: bad value for 'captcha_width' in config file %q: should be an integer in 16-4096\n";
const char* const noHeight = "ERROR: missing value for 'captcha_height' in config file %q\n";
const char* const badHeight = "ERROR: bad value for 'captcha_height' in config file %q: should be an integer in 16-4096\n";
// Expected only in cases that switch captcha_audio on; with audio off an unknown voice name passes
// unnoticed.
const char* const badVoice = "ERROR: bad value for 'captcha_audio_voice' in config file %q: should be the name of an installed espeak-ng voice\n";
const char* const badHeloName = "ERROR: bad value for 'smtp_helo_name' in config file %q: should be \"auto\" or a host name (letters, digits, hyphens and dots, at most 253 bytes)\n";
const char* const badEncryptedSubject = "ERROR: bad value for 'mail_encrypted_subject' in config file %q: should be printable ASCII text of at most 200 bytes\n";
const char* const badTopics = "ERROR: bad value for 'mail_topics' in config file %q: should be a table of at most 64 topics, each named by 1-64 letters, digits, '-' or '_', of one e-mail address\n";
const char* const badSiteName = "ERROR: bad value for 'site_name' in config file %q: should be a host name (letters, digits, hyphens and dots, at most 253 bytes)\n";
const char* const badGiveUp = "ERROR: bad value for 'mail_spool_give_up' in config file %q: should be a positive duration\n";
const char* const badStore = "ERROR: bad value for 'captcha_store' in config file %q: should be \"memory\" or redis://[:password@]host[:port][/db]\n";
const char* const badMaxPending = "ERROR: bad value for 'captcha_max_pending' in config file %q: should be an integer in 0-1000000000\n";
const char* const badMaxBytes = "ERROR: bad value for 'captcha_max_bytes' in config file %q: should be an integer in 0-1125899906842624\n";
const char* const badMetricsListen = "ERROR: bad value for 'metrics_listen' in config file %q: should be host:port with an IP address (IPv6 in brackets) and a port in 1-65535\n";
const char* const badLanguages = "ERROR: bad value for 'captcha_audio_languages' in config file %q: should be a comma-separated list of cs, da, de, en, es, fi, fr, it, nl, pl, pt, sv, each an installed espeak-ng voice\n";
const char* const badMinFillTime = "ERROR: bad value for 'contact_min_fill_time' in config file %q: should be a duration of 0 or more\n";
const char* const badHoneypot = "ERROR: bad value for 'contact_honeypot_field' in config file %q: should be empty or a JSON key of 1-64 letters, digits, '_' and '-' that is none of the form's own\n";
const char* const badTrapAnswer = "ERROR: bad value for 'contact_trap_answer' in config file %q: should be \"418\" or \"200\"\n";
const char* const badPowBits = "ERROR: bad value for 'captcha_pow_bits' in config file %q: should be an integer in 0-32\n";
// Expected when work is asked for on a redis store and no key is given. With the memory store,
// work without a key is accepted.
const char* const noPowKey = "ERROR: missing value for 'captcha_pow_key' in config file %q\n";
// The limit is tested on both sides: '0123456789abcdef' has 16 bytes and passes, the same text
// without the f has 15 and is refused.
const char* const badPowKey = "ERROR: bad value for 'captcha_pow_key' in config file %q: should be a secret of at least 16 bytes\n";
const char* const badMaxLinks = "ERROR: bad value for 'contact_max_links' in config file %q: should be an integer in -1-10000\n";
const char* const badRulesAction = "ERROR: bad value for 'contact_rules_action' in config file %q: should be \"refuse\" or \"tag\"\n";
const char* const badTrustedProxies = "ERROR: bad value for 'trusted_proxies' in config file %q: should be IP addresses or CIDR ranges separated by commas\n";
const char* const badPicture = "ERROR: bad value for 'captcha_picture' in config file %q: should be true unless captcha_pow_bits is set\n";
const char* const badTestDigits = "ERROR: bad value for 'captcha_test_digits' in config file %q: should be empty, or as many digits 0-9 as captcha_length\n";
// Separate from badTestDigits because the digits themselves may be well formed. It also appears
// next to badHost when bind_host is no address at all, since such a host does not count as
// loopback.
const char* const testDigitsOffLoopback = "ERROR: bad value for 'captcha_test_digits' in config file %q: should be empty unless bind_host is a loopback address\n";
// Has no line break at the end, unlike the formats above: the position and the description of the
// fault follow on the same line.
const char* const cannotLoad = "ERROR: cannot load toml config from file %q: ";
// clang-format on

// The six keys without defaults, in the order a file would list them.
using keyValues = std::vector<std::pair<std::string, std::string>>;
const keyValues required = {
    {"smtp_host", "\"mail.example.com\""},
    {"smtp_port", "587"},
    {"smtp_username", "\"form@example.com\""},
    {"smtp_password", "\"pw-Zq7\""},
    {"smtp_receiver", "\"sales@example.com\""},
    {"captcha_directory", "\"/var/www/captcha\""},
};
// Recognised by comparison in document() and never written to the file, so it must differ from
// every value a test wants to write.
const std::string omit = "<omit>";

// The required keys with `changes` applied: a listed key gets the new value
// (or is left out for `omit`), other keys are added at the end.
std::string document(const keyValues& changes = {}) {
  // Works on a copy, so that one case cannot change the required keys for the next.
  keyValues keys = required;
  for (const auto& [key, value] : changes) {
    // The comparison respects case. Asking for BIND_PORT next to bind_port therefore yields two
    // lines rather than one replaced value, which the tests on upper and lower case rely on.
    auto it = std::find_if(keys.begin(), keys.end(),
                           [&](const auto& kv) { return kv.first == key; });
    if (it == keys.end()) {
      // The new key joins the list being searched, so a later change with the same name replaces
      // it instead of writing the key twice.
      keys.emplace_back(key, value);
    } else {
      // Replacing in place keeps the order of the lines, and with it the line numbers of the other
      // keys.
      it->second = value;
    }
  }
  std::string text;
  for (const auto& [key, value] : keys) {
    // Every line ends in a line break, so callers can append a table header or another key
    // directly to the result.
    if (value != omit) text += key + " = " + value + "\n";
  }
  return text;
}

// Gives each test its own directory, a default Conf and a captured message stream. Conf and the
// sink are global, so tests using this fixture must not run at the same time within one process.
class ConfTest : public ::testing::Test {
 protected:
  // Only forms the path and creates no file, which lets a test call ParseFile on a config file
  // that does not exist.
  void SetUp() override {
    path = dir + "/server.conf";
    Conf = Config{};
    // The sink appends because one run may print several messages. It captures `this`, so it must
    // not stay installed once the fixture is destroyed; SetSink hands back the earlier sink for
    // TearDown to restore.
    previous = base::SetSink([this](std::string_view text) { output += text; });
  }
  void TearDown() override { base::SetSink(std::move(previous)); }

  void write(std::string_view contents) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // contents are on disk before ParseFile opens the file. Binary mode keeps the bytes as given,
    // which matters for tests that count them, and truncation removes a longer earlier file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
  }

  // Writes `contents` as the config file and loads it into a fresh Conf.
  bool parse(std::string_view contents) {
    // Without this reset a key left out of the new contents would keep the value of the previous
    // case instead of its default.
    Conf = Config{};
    // Lets a loop over many cases compare the output of just the latest load. Tests that call
    // ParseFile directly have to clear it themselves.
    output.clear();
    write(contents);
    return ParseFile(path);
  }

  // The given formats expanded with the config path, one after another.
  std::string messages(const std::vector<const char*>& formats) const {
    // An empty list gives an empty text, so the same comparison also asserts silence for cases
    // that should load without complaint.
    std::string text;
    for (const char* f : formats) text += base::Format(f, {path});
    return text;
  }

  os::TempDir temp{"conf_test"};
  // Initialised from `temp`, so it must stay declared after it: members are initialised in the
  // order of declaration.
  const std::string dir = temp.Path();
  std::string path;
  // Everything printed through the sink since the last clear, in order and without separators.
  std::string output;
  // Holds the sink that was active before SetUp, and is moved from in TearDown.
  base::Sink previous;
};

// Every field of `c` as text, by field name.
std::map<std::string, std::string> described(const Config& c) {
  // Taking a 64-bit integer gives the ports, sizes and duration counts one common path to text.
  const auto number = [](std::int64_t n) { return std::to_string(n); };
  // A new field of Config has to be added here and to the rows of the test below, which compares
  // the two by size. Durations appear as a nanosecond count, so one and a half hours read
  // "5400000000000ns".
  return {
      {"BindHost", c.BindHost},
      {"BindPort", number(c.BindPort)},
      {"SMTPHost", c.SMTPHost},
      {"SMTPPort", number(c.SMTPPort)},
      {"SMTPUsername", c.SMTPUsername},
      {"SMTPPassword", c.SMTPPassword},
      {"SMTPReceiver", c.SMTPReceiver},
      {"CaptchaDirectory", c.CaptchaDirectory},
      {"CaptchaLength", number(c.CaptchaLength)},
      {"CaptchaWidth", number(c.CaptchaWidth)},
      {"CaptchaHeight", number(c.CaptchaHeight)},
      {"CaptchaExpiration", number(c.CaptchaExpiration.count()) + "ns"},
      {"CaptchaAudio", c.CaptchaAudio ? "true" : "false"},
      {"CaptchaAudioVoice", c.CaptchaAudioVoice},
      {"SiteName", c.SiteName},
      {"MailReplyToVisitor", c.MailReplyToVisitor ? "true" : "false"},
      {"MailMessageId", c.MailMessageId ? "true" : "false"},
      {"MailSpoolDirectory", c.MailSpoolDirectory},
      {"MailSpoolGiveUp", number(c.MailSpoolGiveUp.count()) + "ns"},
      {"SMTPHeloName", c.SMTPHeloName},
      {"CaptchaStore", c.CaptchaStore},
      {"CaptchaMaxPending", number(c.CaptchaMaxPending)},
      {"MetricsListen", c.MetricsListen},
      {"CaptchaMaxBytes", number(c.CaptchaMaxBytes)},
      {"CaptchaAudioLanguages", c.CaptchaAudioLanguages},
      {"MailEncryptTo", c.MailEncryptTo},
      {"MailEncryptedSubject", c.MailEncryptedSubject},
      {"MailTopics",
       [&] {
         // Joins the topics in the order in which Config holds them, each closed by a semicolon;
         // no topics give an empty text. A sorted or reversed list would therefore show up as a
         // difference.
         std::string rows;
         for (const Topic& t : c.MailTopics)
           rows += t.Name + "=" + t.Receiver + ";";
         return rows;
       }()},
      {"ContactMinFillTime", number(c.ContactMinFillTime.count()) + "ns"},
      {"ContactHoneypotField", c.ContactHoneypotField},
      {"ContactTrapAnswer", c.ContactTrapAnswer},
      {"CaptchaPowBits", number(c.CaptchaPowBits)},
      {"CaptchaPowKey", c.CaptchaPowKey},
      {"CaptchaPicture", c.CaptchaPicture ? "true" : "false"},
      {"ContactMaxLinks", number(c.ContactMaxLinks)},
      {"ContactBlockedEmailDomains", c.ContactBlockedEmailDomains},
      {"ContactRulesAction", c.ContactRulesAction},
      {"ContactBlockedNetworks", c.ContactBlockedNetworks},
      {"TrustedProxies", c.TrustedProxies},
      {"CaptchaTestDigits", c.CaptchaTestDigits},
  };
}

// Loads two files, one with the required keys alone and one that sets every key, and compares
// every field after each. The first shows the defaults, the second that each key reaches its own
// field.
TEST_F(ConfTest, EveryKeyIsReadInAnyStringFormAndAMissingOneKeepsItsDefault) {
  // Stops the test at once on failure, as the defaults read from Conf below would mean nothing
  // after a failed load.
  ASSERT_TRUE(parse(document()));
  EXPECT_EQ(output, "");
  // Taken as text now because the next parse() starts by resetting Conf.
  const std::map<std::string, std::string> requiredOnly = described(Conf);
  // The values also have to pass validation together: audio needs an installed voice, switching
  // the picture off needs captcha_pow_bits above 0, and the test digits need a loopback bind_host
  // and as many digits as captcha_length, here 100. The texts use the different TOML string forms;
  // the port is hexadecimal, 0x1D1 = 256 + 208 + 1 = 465.
  ASSERT_TRUE(
      parse("\xEF\xBB\xBF# byte-order mark first\n"
            "bind_host = '::1'\n"
            "bind_port = 1\n"
            "smtp_host = \"\"\"\nmx\"\"\"\n"
            "smtp_port = 0x1D1\n"
            "smtp_username = ''' user '''\n"
            "smtp_password = \"p\\u00e4ss\\\"w\\\\d\"\n"
            "smtp_receiver = '~/$HOME'\n"
            "captcha_directory = 'C:\\pics'\n"
            "captcha_length = 100\n"
            "captcha_width = 16\n"
            "captcha_height = 4096\n"
            "captcha_expiration = \"1h30m\"\n"
            "captcha_audio = true\n"
            "captcha_audio_voice = 'de'\n"
            "site_name = 'shop.example-1.net'\n"
            "mail_reply_to_visitor = true\n"
            "mail_message_id = true\n"
            "mail_spool_directory = '/var/spool/contact'\n"
            "mail_spool_give_up = '2s'\n"
            "smtp_helo_name = 'web1.example.com'\n"
            "captcha_store = 'redis://:p@ss@cache:6380/2'\n"
            "captcha_max_pending = 0\n"
            "metrics_listen = '[::1]:9100'\n"
            "captcha_max_bytes = 0\n"
            "captcha_audio_languages = 'de, fr'\n"
            "mail_encrypt_to = '/etc/contactd/receiver.asc'\n"
            "mail_encrypted_subject = 'Contact form'\n"
            "mail_topics = { sales = 'Sales <s@example.com>', press = "
            "'p@example.com' }\n"
            "contact_min_fill_time = '3s'\n"
            "contact_honeypot_field = 'website'\n"
            "contact_trap_answer = '200'\n"
            "captcha_pow_bits = 18\n"
            "captcha_pow_key = 'a-secret-of-20-bytes'\n"
            "captcha_picture = false\n"
            "contact_max_links = 0\n"
            "contact_blocked_email_domains = '/etc/contactd/domains'\n"
            "contact_rules_action = 'tag'\n"
            "contact_blocked_networks = '/etc/contactd/networks'\n"
            "trusted_proxies = '127.0.0.1, ::1'\n"
            "captcha_test_digits = '0000000000000000000000000000000000000000"
            "000000000000000000000000000000000000000000000000000000000000'\n"
            "unknown_key = [1, 2]\n"));
  // Covers unknown_key too: a key the loader does not know is passed over without a message.
  EXPECT_EQ(output, "");
  const std::map<std::string, std::string> everyKey = described(Conf);

  // One field with its expected text after each load. In the first column 3600000000000ns is one
  // hour and 259200000000000ns is 72 hours. Values must differ between the columns, or a key that
  // is never read would go unnoticed.
  struct Row {
    const char* field;
    const char* requiredOnly;
    const char* everyKey;
  };
  // The line break right after """ is dropped (SMTPHost).
  // clang-format off
  const Row rows[] = {
      {"BindHost",          "127.0.0.1",         "::1"},
      {"BindPort",          "8000",              "1"},
      {"SMTPHost",          "mail.example.com",  "mx"},
      {"SMTPPort",          "587",               "465"},
      {"SMTPUsername",      "form@example.com",  " user "},
      {"SMTPPassword",      "pw-Zq7",            "p\xC3\xA4ss\"w\\d"},
      {"SMTPReceiver",      "sales@example.com", "~/$HOME"},
      {"CaptchaDirectory",  "/var/www/captcha",  "C:\\pics"},
      {"CaptchaLength",     "6",                 "100"},
      {"CaptchaWidth",      "240",               "16"},
      {"CaptchaHeight",     "80",                "4096"},
      {"CaptchaExpiration", "3600000000000ns",   "5400000000000ns"},
      {"CaptchaAudio",      "false",             "true"},
      {"CaptchaAudioVoice", "en",                "de"},
      {"SiteName",          "example.com",       "shop.example-1.net"},
      {"MailReplyToVisitor", "false",            "true"},
      {"MailMessageId",     "false",             "true"},
      {"MailSpoolDirectory", "",                 "/var/spool/contact"},
      {"MailSpoolGiveUp",   "259200000000000ns", "2000000000ns"},
      {"SMTPHeloName",      "localhost",         "web1.example.com"},
      {"CaptchaStore",      "memory",            "redis://:p@ss@cache:6380/2"},
      {"CaptchaMaxPending", "1000000",           "0"},
      {"MetricsListen",     "",                  "[::1]:9100"},
      {"CaptchaMaxBytes",   "268435456",         "0"},
      {"CaptchaAudioLanguages", "",              "de, fr"},
      {"MailEncryptTo",     "",                  "/etc/contactd/receiver.asc"},
      {"MailEncryptedSubject", "",               "Contact form"},
      {"MailTopics",        "",                  "sales=Sales <s@example.com>;press=p@example.com;"},
      {"ContactMinFillTime", "0ns",              "3000000000ns"},
      {"ContactHoneypotField", "",               "website"},
      {"ContactTrapAnswer", "418",               "200"},
      {"CaptchaPowBits",    "0",                 "18"},
      {"CaptchaPowKey",     "",                  "a-secret-of-20-bytes"},
      {"CaptchaPicture",    "true",              "false"},
      {"ContactMaxLinks",   "-1",                "0"},
      {"ContactBlockedEmailDomains", "",         "/etc/contactd/domains"},
      {"ContactRulesAction", "refuse",           "tag"},
      {"ContactBlockedNetworks", "",             "/etc/contactd/networks"},
      {"TrustedProxies",    "",                  "127.0.0.1, ::1"},
      {"CaptchaTestDigits", "",                  "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"},
  };
  // clang-format on
  ASSERT_EQ(std::size(rows), requiredOnly.size());
  // The size check before this loop and the lookup by name together make sure that no field is
  // left without a row. A name that described() does not know makes at() throw, which fails the
  // test.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.field);
    EXPECT_EQ(requiredOnly.at(r.field), r.requiredOnly);
    EXPECT_EQ(everyKey.at(r.field), r.everyKey);
  }
}

// A file that can be parsed is checked to the end: one run reports all bad keys, in a fixed order
// that does not depend on the order in the file.
TEST_F(ConfTest, ValidationReportsEveryProblemInOrder) {
  struct Case {
    const char* name;
    std::string contents;
    // The messages in the order they must be printed. An empty list means that the load has to
    // succeed in silence.
    std::vector<const char*> expected;
  };
  // Most limits are tested at the last accepted and the first refused value, such as 65535 and
  // 65536 for a port. The longest site name is four labels with three dots, 63 + 63 + 63 + 61 + 3
  // = 253 bytes. A few cases set two keys because one is judged in the light of the other: the
  // voice with audio, the picture with the work, the test digits with bind_host and
  // captcha_length.
  const Case cases[] = {
      {"a comment only",
       "# nothing set\n",
       {noSMTPHost, badSMTPPort, noUsername, noPassword, noReceiver,
        noDirectory}},
      {"host name", document({{"bind_host", "\"localhost\""}}), {badHost}},
      {"empty host", document({{"bind_host", "\"\""}}), {badHost}},
      {"leading zero in host",
       document({{"bind_host", "\"127.000.0.1\""}}),
       {badHost}},
      {"bracketed host", document({{"bind_host", "\"[::1]\""}}), {badHost}},
      {"IPv6 host", document({{"bind_host", "\"::1\""}}), {}},
      {"any-address host", document({{"bind_host", "\"0.0.0.0\""}}), {}},
      {"port 0", document({{"bind_port", "0"}}), {badPort}},
      {"port -1", document({{"bind_port", "-1"}}), {badPort}},
      {"port 65536", document({{"bind_port", "65536"}}), {badPort}},
      {"port 1", document({{"bind_port", "1"}}), {}},
      {"port 65535", document({{"bind_port", "65535"}}), {}},
      {"no smtp_port", document({{"smtp_port", omit}}), {badSMTPPort}},
      {"smtp_port 65536", document({{"smtp_port", "65536"}}), {badSMTPPort}},
      {"empty texts",
       document({{"smtp_host", "''"},
                 {"smtp_username", "''"},
                 {"smtp_password", "''"},
                 {"smtp_receiver", "''"},
                 {"captcha_directory", "''"}}),
       {noSMTPHost, noUsername, noPassword, noReceiver, noDirectory}},
      {"blanks are not empty",
       document({{"smtp_host", "' '"}, {"captcha_directory", "'\t'"}}),
       {}},
      {"zero length written", document({{"captcha_length", "0"}}), {noLength}},
      {"negative length", document({{"captcha_length", "-6"}}), {badLength}},
      {"length 101", document({{"captcha_length", "101"}}), {badLength}},
      {"length 1", document({{"captcha_length", "1"}}), {}},
      {"zero sizes",
       document({{"captcha_width", "0"}, {"captcha_height", "0"}}),
       {noWidth, noHeight}},
      {"width 15", document({{"captcha_width", "15"}}), {badWidth}},
      {"width -240", document({{"captcha_width", "-240"}}), {badWidth}},
      {"width 4097", document({{"captcha_width", "4097"}}), {badWidth}},
      {"height 15", document({{"captcha_height", "15"}}), {badHeight}},
      {"height 4097", document({{"captcha_height", "4097"}}), {badHeight}},
      {"huge height",
       document({{"captcha_height", "9223372036854775807"}}),
       {badHeight}},
      {"zero and negative lifetimes need no check",
       document({{"captcha_expiration", "-1"}}),
       {}},
      {"unknown voice, audio on",
       document(
           {{"captcha_audio", "true"}, {"captcha_audio_voice", "'xx-none'"}}),
       {badVoice}},
      {"empty voice, audio on",
       document({{"captcha_audio", "true"}, {"captcha_audio_voice", "''"}}),
       {badVoice}},
      {"unknown voice, audio off",
       document({{"captcha_audio_voice", "'xx-none'"}}),
       {}},
      {"languages, audio on",
       document({{"captcha_audio", "true"},
                 {"captcha_audio_languages", "' de,fr ,sv'"}}),
       {}},
      {"blank languages", document({{"captcha_audio_languages", "' '"}}), {}},
      {"unlisted language",
       document({{"captcha_audio_languages", "'de, xx'"}}),
       {badLanguages}},
      {"language in capitals",
       document({{"captcha_audio_languages", "'DE'"}}),
       {badLanguages}},
      {"empty language",
       document({{"captcha_audio_languages", "'de,'"}}),
       {badLanguages}},
      {"language as a path",
       document({{"captcha_audio_languages", "'../de'"}}),
       {badLanguages}},
      {"site name of one label", document({{"site_name", "'localhost'"}}), {}},
      {"site name at 253 bytes",
       document(
           {{"site_name",
             "'" + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                 std::string(63, 'c') + "." + std::string(61, 'd') + "'"}}),
       {}},
      {"site name at 254 bytes",
       document({{"site_name", "'" + std::string(254, 'a') + "'"}}),
       {badSiteName}},
      {"empty site name", document({{"site_name", "''"}}), {badSiteName}},
      {"helo name auto", document({{"smtp_helo_name", "'auto'"}}), {}},
      {"helo name with a blank",
       document({{"smtp_helo_name", "'my host'"}}),
       {badHeloName}},
      {"empty helo name", document({{"smtp_helo_name", "''"}}), {badHeloName}},
      {"encrypted subject",
       document({{"mail_encrypted_subject", "'Contact form'"}}),
       {}},
      {"encrypted subject at 201 bytes",
       document(
           {{"mail_encrypted_subject", "'" + std::string(201, 's') + "'"}}),
       {badEncryptedSubject}},
      {"encrypted subject with a line break",
       document({{"mail_encrypted_subject", "\"Hi\\r\\nBcc: x\""}}),
       {badEncryptedSubject}},
      {"site name with a blank",
       document({{"site_name", "'example.com x'"}}),
       {badSiteName}},
      {"site name with a line break",
       document({{"site_name", "\"example.com\\r\\nBcc: x\""}}),
       {badSiteName}},
      {"site name with an underscore",
       document({{"site_name", "'my_site.com'"}}),
       {badSiteName}},
      {"site name with an empty label",
       document({{"site_name", "'example..com'"}}),
       {badSiteName}},
      {"site name ending in a dot",
       document({{"site_name", "'example.com.'"}}),
       {badSiteName}},
      {"non-ASCII site name",
       document({{"site_name", "'caf\xc3\xa9.com'"}}),
       {badSiteName}},
      {"zero give-up", document({{"mail_spool_give_up", "'0s'"}}), {badGiveUp}},
      {"negative give-up",
       document({{"mail_spool_give_up", "-1"}}),
       {badGiveUp}},
      {"store memory", document({{"captcha_store", "'memory'"}}), {}},
      {"store redis", document({{"captcha_store", "'redis://localhost'"}}), {}},
      {"store empty", document({{"captcha_store", "''"}}), {badStore}},
      {"store in capitals",
       document({{"captcha_store", "'MEMORY'"}}),
       {badStore}},
      {"store with another scheme",
       document({{"captcha_store", "'rediss://:pw-Zq7@h'"}}),
       {badStore}},
      {"store port out of range",
       document({{"captcha_store", "'redis://:pw-Zq7@h:65536'"}}),
       {badStore}},
      {"store and voice wrong",
       document({{"captcha_audio", "true"},
                 {"captcha_audio_voice", "'xx-none'"},
                 {"captcha_store", "'redis://h/x'"}}),
       {badVoice, badStore}},
      {"no bound on pending challenges",
       document({{"captcha_max_pending", "0"}}),
       {}},
      {"negative bound",
       document({{"captcha_max_pending", "-1"}}),
       {badMaxPending}},
      {"bound beyond a billion",
       document({{"captcha_max_pending", "1000000001"}}),
       {badMaxPending}},
      {"no bound on bytes", document({{"captcha_max_bytes", "0"}}), {}},
      {"negative byte bound",
       document({{"captcha_max_bytes", "-1"}}),
       {badMaxBytes}},
      {"byte bound beyond a pebibyte",
       document({{"captcha_max_bytes", "1125899906842625"}}),
       {badMaxBytes}},
      {"metrics at IPv4",
       document({{"metrics_listen", "'127.0.0.1:9100'"}}),
       {}},
      {"metrics at IPv6", document({{"metrics_listen", "'[::1]:9100'"}}), {}},
      {"metrics off", document({{"metrics_listen", "''"}}), {}},
      {"metrics at a name",
       document({{"metrics_listen", "'localhost:9100'"}}),
       {badMetricsListen}},
      {"metrics without a port",
       document({{"metrics_listen", "'127.0.0.1'"}}),
       {badMetricsListen}},
      {"metrics at port 0",
       document({{"metrics_listen", "'127.0.0.1:0'"}}),
       {badMetricsListen}},
      {"no wait", document({{"contact_min_fill_time", "'0s'"}}), {}},
      {"a negative wait",
       document({{"contact_min_fill_time", "'-1s'"}}),
       {badMinFillTime}},
      {"honeypot", document({{"contact_honeypot_field", "'fax_2'"}}), {}},
      {"honeypot of the form's own",
       document({{"contact_honeypot_field", "'Message'"}}),
       {badHoneypot}},
      {"honeypot of the work",
       document({{"contact_honeypot_field", "'captchaWork'"}}),
       {badHoneypot}},
      {"honeypot with a blank",
       document({{"contact_honeypot_field", "'a b'"}}),
       {badHoneypot}},
      {"trap answer 200", document({{"contact_trap_answer", "'200'"}}), {}},
      {"trap answer 302",
       document({{"contact_trap_answer", "'302'"}}),
       {badTrapAnswer}},
      {"work of 32 bits", document({{"captcha_pow_bits", "32"}}), {}},
      {"work of 33 bits", document({{"captcha_pow_bits", "33"}}), {badPowBits}},
      {"negative work", document({{"captcha_pow_bits", "-1"}}), {badPowBits}},
      {"work on a shared store without a key",
       document({{"captcha_store", "'redis://h'"}, {"captcha_pow_bits", "1"}}),
       {noPowKey}},
      {"work on a shared store with a key",
       document({{"captcha_store", "'redis://h'"},
                 {"captcha_pow_bits", "1"},
                 {"captcha_pow_key", "'0123456789abcdef'"}}),
       {}},
      {"a shared store without work needs no key",
       document({{"captcha_store", "'redis://h'"}}),
       {}},
      {"work in memory draws its key",
       document({{"captcha_pow_bits", "20"}}),
       {}},
      {"a short key",
       document({{"captcha_pow_key", "'0123456789abcde'"}}),
       {badPowKey}},
      {"no links at all", document({{"contact_max_links", "0"}}), {}},
      {"links below -1",
       document({{"contact_max_links", "-2"}}),
       {badMaxLinks}},
      {"links beyond 10000",
       document({{"contact_max_links", "10001"}}),
       {badMaxLinks}},
      {"rules tag", document({{"contact_rules_action", "'tag'"}}), {}},
      {"rules drop",
       document({{"contact_rules_action", "'drop'"}}),
       {badRulesAction}},
      {"trusted proxies",
       document({{"trusted_proxies", "'10.0.0.0/8,192.0.2.1 ::1'"}}),
       {}},
      {"a trusted proxy by name",
       document({{"trusted_proxies", "'proxy.example'"}}),
       {badTrustedProxies}},
      {"no picture without work",
       document({{"captcha_picture", "false"}}),
       {badPicture}},
      {"no picture with work",
       document({{"captcha_picture", "false"}, {"captcha_pow_bits", "20"}}),
       {}},
      {"test digits on loopback",
       document({{"captcha_test_digits", "'000000'"}}),
       {}},
      {"test digits on IPv6 loopback",
       document({{"bind_host", "'::1'"}, {"captcha_test_digits", "'123456'"}}),
       {}},
      {"test digits on every address",
       document(
           {{"bind_host", "'0.0.0.0'"}, {"captcha_test_digits", "'000000'"}}),
       {testDigitsOffLoopback}},
      {"test digits on a private address",
       document(
           {{"bind_host", "'10.0.0.5'"}, {"captcha_test_digits", "'000000'"}}),
       {testDigitsOffLoopback}},
      {"test digits with a bad host",
       document({{"bind_host", "'x'"}, {"captcha_test_digits", "'000000'"}}),
       {badHost, testDigitsOffLoopback}},
      {"test digits fewer than captcha_length",
       document({{"captcha_test_digits", "'00000'"}}),
       {badTestDigits}},
      {"test digits as many as a changed captcha_length",
       document({{"captcha_length", "4"}, {"captcha_test_digits", "'0000'"}}),
       {}},
      {"test digits with a blank",
       document({{"captcha_test_digits", "'000 00'"}}),
       {badTestDigits}},
      {"test digits with a letter",
       document({{"captcha_test_digits", "'00000a'"}}),
       {badTestDigits}},
      {"everything wrong",
       "bind_host = 'x'\nbind_port = 0\nsmtp_port = -5\ncaptcha_length = 0\n"
       "captcha_width = 5000\ncaptcha_height = 0\n",
       {badHost, badPort, noSMTPHost, badSMTPPort, noUsername, noPassword,
        noReceiver, noDirectory, noLength, badWidth, noHeight}},
  };
  for (const Case& c : cases) {
    // Adds the name of the case to any failure below, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    // Ties the result to the messages: a load that complains must return false, and a silent one
    // must return true.
    EXPECT_EQ(parse(c.contents), c.expected.empty());
    // Compares the whole text, so the order counts and a second message caused by the same bad
    // value would fail the case.
    EXPECT_EQ(output, messages(c.expected));
  }
}

// The key table of the reference documentation (the package's man page and
// example are checked against the same table) lists exactly the keys the
// loader reads.
TEST(ConfKeysTest, TheDocumentedKeyTableListsEveryKeyTheLoaderReads) {
  // Uses no fixture, as it only reads the documentation and asks the loader for its key names;
  // nothing is loaded into Conf.
  std::ifstream in(KEY_TABLE_DOC);
  ASSERT_TRUE(in) << KEY_TABLE_DOC;
  std::vector<std::string> documented;
  for (std::string line; std::getline(in, line);) {
    // A row of the table: "| `name` | type | ...".
    if (!line.starts_with("| `")) continue;
    // The search starts behind the three characters "| `". For "| `bind_host` | string" the name
    // begins at 3 and the closing backquote is at 12, so the name is 12 - 3 = 9 characters long.
    const std::size_t end = line.find('`', 3);
    const std::string name = line.substr(3, end - 3);
    // Starts just behind the closing backquote. If a line has none, `end` is npos and end + 1
    // wraps to 0; the rest is then the whole line, which begins with "|" and so matches none of
    // the types.
    const std::string rest = line.substr(end + 1);
    // The second column tells a key row from rows of other tables that also begin with a quoted
    // word. A key documented with a type outside this list would be skipped and then fail the
    // comparison.
    for (const char* type :
         {" | string", " | integer", " | boolean", " | table"}) {
      // No type is the beginning of another one, so a row adds its name once at most.
      if (rest.starts_with(type)) documented.push_back(name);
    }
  }
  const std::vector<std::string_view> names = KeyNames();
  // Vectors are equal only with the same elements in the same order, so the table has to list the
  // keys in the order of KeyNames(), without gaps or repeats.
  EXPECT_EQ(documented, std::vector<std::string>(names.begin(), names.end()));
}

// A key counts when it stands at the top level and is written wholly in lower case or wholly in
// capitals. Other spellings and keys inside tables are ignored without a message.
TEST_F(ConfTest, KeysAreFoundAtTheTopLevelInLowerCaseOrCapitals) {
  struct Case {
    const char* name;
    std::string contents;
    // The expected bind_port. 8000 is its default and shows that the key in the file was not
    // taken.
    std::int64_t port;
  };
  // The port values tell which line won: 8100 marks the form in capitals or the key in a table,
  // 8200 the lower-case key beside it. In the case with 'x' the capitals hold a string, and the
  // load still succeeds because the lower-case key is present.
  const Case cases[] = {
      {"capitals", document({{"BIND_PORT", "8100"}}), 8100},
      {"mixed case is ignored", document({{"Bind_Port", "8100"}}), 8000},
      {"lower case wins, before",
       document({{"bind_port", "8200"}, {"BIND_PORT", "8100"}}), 8200},
      {"lower case wins, after",
       document({{"BIND_PORT", "8100"}, {"bind_port", "8200"}}), 8200},
      {"the unused form is not type-checked",
       document({{"bind_port", "8200"}, {"BIND_PORT", "'x'"}}), 8200},
      {"quoted key", document({{"\"bind_port\"", "8300"}}), 8300},
      {"after a table header", document() + "[server]\nbind_port = 8100\n",
       8000},
      {"after an array-of-tables header",
       document() + "[[server]]\nbind_port = 8100\n", 8000},
      {"dotted key", document({{"server.bind_port", "8100"}}), 8000},
      {"inside an inline table", document({{"server", "{ bind_port = 8100 }"}}),
       8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A misplaced key is no error, so the load succeeds in the ignored cases as well.
    EXPECT_TRUE(parse(c.contents));
    EXPECT_EQ(output, "");
    EXPECT_EQ(Conf.BindPort, c.port);
  }
}

// Covers syntax errors, wrong types and durations that cannot be read. Many of the files lack
// required keys, yet no message about a missing value is expected: a load fault ends the run
// before validation.
TEST_F(ConfTest, ReaderFaultsGiveOnlyTheLoadMessage) {
  struct Case {
    const char* name;
    std::string contents;
    // Starts with the line and column, both counted from 1.
    std::string description;  // after the path
  };
  const Case cases[] = {
      {"integer key as a string", document({{"bind_port", "\"8000\""}}),
       "(7, 1): 'bind_port' should be an integer, not a string"},
      {"position of an indented key", "\n  \tsmtp_port = 25.0\n",
       "(2, 4): 'smtp_port' should be an integer, not a floating-point number"},
      {"key named as written",
       document({{"SMTP_PORT", "true"}, {"smtp_port", omit}}),
       "(6, 1): 'SMTP_PORT' should be an integer, not a boolean"},
      {"text key as an integer", "smtp_host = 25\n",
       "(1, 1): 'smtp_host' should be a string, not an integer"},
      {"text key as a date", "captcha_directory = 2024-01-01\n",
       "(1, 1): 'captcha_directory' should be a string, not a date"},
      {"text key as an array", "bind_host = ['::1']\n",
       "(1, 1): 'bind_host' should be a string, not an array"},
      {"dotted key under a field's name", "bind_port.x = 1\n",
       "(1, 1): 'bind_port' should be an integer, not a table"},
      {"table under a field's name", "[captcha_width]\n",
       "(1, 2): 'captcha_width' should be an integer, not a table"},
      {"first fault in field order", "smtp_port = 'a'\nbind_host = 1\n",
       "(2, 1): 'bind_host' should be a string, not an integer"},
      {"topics as a text", "mail_topics = 'sales'\n",
       "(1, 1): 'mail_topics' should be a table of texts, not a string"},
      {"topic of a number",
       "[mail_topics]\nsales = 'a@example.com'\npress = 7\n",
       "(3, 1): 'mail_topics.press' should be a string, not an integer"},
      {"lifetime as a float", "captcha_expiration = 1.5\n",
       "(1, 1): 'captcha_expiration' should be an integer count of nanoseconds "
       "or a "
       "duration string, not a floating-point number"},
      {"lifetime without unit", "captcha_expiration = \"10\"\n",
       "(1, 22): bad value for 'captcha_expiration': missing unit in duration "
       "\"10\""},
      {"lifetime out of range", "captcha_expiration = '2562048h'\n",
       "(1, 22): bad value for 'captcha_expiration': duration \"2562048h\" is "
       "out of range"},
      {"switch as a string", "mail_message_id = \"true\"\n",
       "(1, 1): 'mail_message_id' should be a boolean, not a string"},
      {"switch as an integer", "mail_reply_to_visitor = 1\n",
       "(1, 1): 'mail_reply_to_visitor' should be a boolean, not an integer"},
      {"syntax error at the offending text", "bind_port = 80 80\n",
       "(1, 16): Error while parsing key-value pair: expected a comment or "
       "whitespace, saw '8'"},
      {"integer beyond 64 bits", "a = 1\nbind_port = 9223372036854775808\n",
       "(2, 32): Error while parsing decimal integer: '9223372036854775808' is "
       "not "
       "representable in 64 bits"},
      {"key defined twice", "smtp_host = 'a'\nsmtp_host = 'b'\n",
       "(2, 13): Error while parsing key-value pair: cannot redefine existing "
       "string "
       "'smtp_host'"},
      {"line break quoted by the reader stays escaped", "a = tru\n",
       "(1, 8): Error while parsing boolean: expected 'true', saw 'tru\\n'"},
      {"table header starting with no key character", "[$a]\n",
       "(1, 2): Error while parsing key: expected bare key starting character "
       "or string delimiter, saw '$'"},
      {"array of tables header starting with a blank and no key", "[[ ?]]\n",
       "(1, 4): Error while parsing key: expected bare key starting character "
       "or string delimiter, saw '?'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse(c.contents));
    // cannotLoad ends without a line break, so the description joins its line and the break is
    // added here.
    EXPECT_EQ(output, messages({cannotLoad}) + c.description + "\n");
  }
}

// Latin-1, Cyrillic, Hiragana and Hebrew presentation forms are among the
// code points the reader cannot classify by itself.
TEST_F(ConfTest, NonAsciiTextKeepsItsValueAndItsPositions) {
  // Mixes characters of two, three and four bytes in basic, literal and multi-line strings and in
  // a comment. U+F0000 appears both as raw bytes and as an escape, and both forms have to arrive
  // as the same four bytes.
  ASSERT_TRUE(
      parse(document({{"smtp_username",
                       "\"\xC3\x89lodie \xD0\x96 \xE3\x81\x81 \xEF\xAC\xB0\""},
                      {"smtp_host", "\"\"\"\\\n   \xC3\xA9lan\"\"\""},
                      {"smtp_receiver", "'\xC3\xA4\xF3\xB0\x80\x80\xC3\xA4'"},
                      {"captcha_directory", "'\xC3\xA4' # \xC3\xA4"},
                      {"smtp_password", "\"\\U000F0000\\U000F0001\""}})))
      << output;
  // The expected texts are UTF-8 bytes, which makes the comparison exact and independent of the
  // encoding of the source file.
  EXPECT_EQ(Conf.SMTPUsername,
            "\xC3\x89lodie \xD0\x96 \xE3\x81\x81 \xEF\xAC\xB0");
  // The backslash at the end of the first line removes the line break and the blanks that follow
  // it, so only the word is left.
  EXPECT_EQ(Conf.SMTPHost, "\xC3\xA9lan");
  EXPECT_EQ(Conf.SMTPReceiver, "\xC3\xA4\xF3\xB0\x80\x80\xC3\xA4");
  EXPECT_EQ(Conf.CaptchaDirectory, "\xC3\xA4");
  // Two neighbouring code points given as escapes must stay distinct: their encodings differ in
  // the last byte alone.
  EXPECT_EQ(Conf.SMTPPassword, "\xF3\xB0\x80\x80\xF3\xB0\x80\x81");

  struct Case {
    std::string contents;
    std::string description;
  };
  // The offending character has to be quoted whole, not just its first byte. Positions stay right
  // as well: in "bind_port = 1" the digit is at column 13, so the character behind it is reported
  // at column 14, even with other non-ASCII text on the line before.
  const Case cases[] = {
      {"a = \xC3\xA9\n",
       "(1, 5): Error while parsing value: could not determine value type"},
      {"\xC3\xA4\xC3\xA4 = 1 \xC3\xA4\nbind_port = 1\xC3\xA4\n",
       "(1, 1): Error while parsing root table: expected keys, tables, "
       "whitespace or comments, saw '\xC3\xA4'"},
      {"smtp_host = '\xC3\xA4\xC3\xA4'\nbind_port = 1\xC3\xA4\n",
       "(2, 14): Error while parsing decimal integer: expected digit, saw "
       "'\xC3\xA4'"},
      {"a = 1979-05-27\xE3\x81\x81\n",
       "(1, 15): Error while parsing date: expected value-terminator, saw "
       "'\xE3\x81\x81'"},
      {"a = \"\"\"\\\xC3\xA4\"\"\"\n",
       "(1, 9): Error while parsing string: unknown escape sequence "
       "'\\\xC3\xA4'"},
      {"captcha_expiration = '5\xC3\xA4'\n",
       "(1, 22): bad value for 'captcha_expiration': unknown unit "
       "\"\xC3\xA4\" in duration \"5\xC3\xA4\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    EXPECT_FALSE(parse(c.contents));
    EXPECT_EQ(output, messages({cannotLoad}) + c.description + "\n");
  }
}

// Checks that neither the password nor a recognisable piece of it reaches the output, whatever is
// wrong with the line. This covers keys in capitals, quoted or escaped keys and keys inside inline
// tables, as well as two other keys that hold secrets.
TEST_F(ConfTest, ThePasswordNeverAppearsInAMessage) {
  // Each file puts the password (pw-Zq7) or its digits where the reader
  // would otherwise quote them.
  const std::string cases[] = {
      "smtp_password = 123456\n",
      "smtp_password = pw-Zq7\n",
      "smtp_password = \"pw-Zq7\\q\"\n",
      "smtp_password = \"pw-Zq7\" pw-Zq7\n",
      "smtp_password = 'pw-Zq7\n",
      "smtp_password = \"\"\"pw-Zq7\nmore pw-Zq7\n",
      "SMTP_PASSWORD = 123456789012345678901234567890\n",
      "\"smtp_password\" = 9999999999999999999123456\n",
      "smtp_password = [1, [12345678901234567890123456]]\n",
      "smtp = { smtp_password = 12345678901234567890123456 }\n",
      "smtp_password = [{ a = 1 }, 12345678901234567890123456]\n",
      "a = 1\nsmtp_password = 1979-13-01\n",
      "smtp_password = 'x'\nsmtp_password = 'pw-Zq7'\n",
      // The key as the reader decodes it names the password.
      "\"smtp\\u005Fpassword\" = \"pw-Zq7\\q\"\n",
      "\"SMTP\\u005fPASSWORD\" = pw-Zq7\n",
      "\"smtp\\U0000005Fpassword\" = 123456789012345678901234567890\n",
      "\"\\u0073mtp_password\" = 'pw-Zq7\n",
      "'smtp_password' = \"pw-Zq7\\q\"\n",
      "smtp = { \"smtp\\u005Fpassword\" = \"pw-Zq7\\q\" }\n",
      // The store's URL holds a password too.
      "captcha_store = \"redis://:pw-Zq7@h\\q\"\n",
      "CAPTCHA_STORE = 'redis://:pw-Zq7@h\n",
      // And the key of the proof of work.
      "captcha_pow_key = \"pw-Zq7\\q\"\n",
  };
  for (const std::string& contents : cases) {
    SCOPED_TRACE(contents);
    EXPECT_FALSE(parse(contents));
    const std::string lead = messages({cannotLoad});
    // Searching backwards from position 0 can match only there, so this tests for a prefix. It is
    // an assertion that ends the test because the search for "): " below counts on a message of
    // this form.
    ASSERT_EQ(output.rfind(lead, 0), 0u) << output;
    // Leaves out the path and the position, whose digits could match one of the short parts below
    // by chance.
    const std::string description = output.substr(output.find("): "));
    // The parts are the password, the digits shared by the numeric values, the month of the
    // impossible date, an opening quote with the first letter, and the bad escape. The short ones
    // catch a message that quotes only the piece where reading stopped.
    for (const char* part : {"pw-Zq7", "123456", "13", "'p", "\\q"}) {
      EXPECT_EQ(description.find(part), std::string::npos) << description;
    }
  }
  // Only the kind of fault remains; other keys keep the reader's details.
  EXPECT_FALSE(parse("smtp_password = \"pw-Zq7\\q\"\n"));
  // The position is still given. "smtp_password = " takes 16 columns, the quote is the 17th, the
  // six characters of the password reach column 23 and the backslash is at 24, so the q is at 25.
  EXPECT_EQ(output,
            messages({cannotLoad}) + "(1, 25): Error while parsing string\n");
  EXPECT_FALSE(parse("\"smtp\\u005Fpassword\" = \"pw-Zq7\\q\"\n"));
  // Columns follow the key as written, not as decoded: the escape takes six columns where an
  // underscore would take one. With the two quotes around the key that is seven more than above,
  // 25 + 7 = 32.
  EXPECT_EQ(output,
            messages({cannotLoad}) + "(1, 32): Error while parsing string\n");
  // Details are held back only for the secret's own line: a fault in the next key is described in
  // full although a password was read before it.
  EXPECT_FALSE(parse("smtp_password = 'x'\nsmtp_host = pw\n"));
  EXPECT_EQ(output, messages({cannotLoad}) +
                        "(2, 13): Error while parsing value: could not "
                        "determine value type\n");
}

// Both ways of writing a lifetime must lead to the same nanosecond field, while texts without a
// unit, floats and booleans fail the load.
TEST_F(ConfTest, LifetimeIsAnIntegerOfNanosecondsOrADurationString) {
  struct Case {
    // Raw TOML, so a duration string carries its quotes and a bare number is an integer of
    // nanoseconds.
    const char* value;
    std::optional<std::chrono::nanoseconds>
        expected;  // nothing: the load fails
  };
  // 600000000000 nanoseconds are 600 seconds, or 10 minutes. "0" is the one number accepted
  // without a unit; "10" is refused, and so is an empty string. Negative values load, as this key
  // has no range check.
  const Case cases[] = {
      {"\"90s\"", 90s},       {"600000000000", 10min},
      {"\"0\"", 0ns},         {"\"-5m\"", -5min},
      {"-1", -1ns},           {"\"10\"", std::nullopt},
      {"1.5", std::nullopt},  {"''", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse(document({{"captcha_expiration", c.value}})),
              c.expected.has_value());
    // Guards the dereference below; after a failed load only the return value is of interest.
    if (c.expected) {
      EXPECT_EQ(Conf.CaptchaExpiration, *c.expected);
    }
  }
}

// Text beyond the limit is dropped without a message, so a file may load with keys missing or with
// its last value cut short.
TEST_F(ConfTest, OnlyTheFirst10000BytesAreRead) {
  // Extends `head` to exactly `to` bytes with one comment line. After the "#" is added, to - size
  // - 1 leaves room for the line break. The head must be at least two bytes shorter than `to`, or
  // the unsigned subtraction wraps around.
  const auto padded = [](std::string head, std::size_t to) {
    head += "#";
    head.append(to - head.size() - 1, 'x');
    return head + "\n";
  };
  // A key that starts past the cut is not seen.
  const std::string full = padded(document(), 10000);
  // Makes sure that the added key starts right at the limit; were the padding shorter, the test
  // would no longer show where reading stops.
  ASSERT_EQ(full.size(), 10000u);
  EXPECT_TRUE(parse(full + "bind_port = 1234\n"));
  // The default, although the file asks for 1234.
  EXPECT_EQ(Conf.BindPort, 8000);

  // A cut line is parsed as far as it goes: a shorter number...
  const std::string lead = padded(document(), 10000 - 13);
  // The lead leaves 13 bytes before the limit. "bind_port=" uses 10 of them, so three digits
  // remain and 12345 is read as 123.
  EXPECT_TRUE(parse(lead + "bind_port=12345\n"));
  EXPECT_EQ(Conf.BindPort, 123);
  // ... or a string that is never closed.
  EXPECT_FALSE(parse(lead + "bind_host = '::1'\n"));
  // "bind_host = '" fills the 13 bytes, leaving the quote open. Only the beginning of the message
  // is compared, up to the bracket that opens the position.
  EXPECT_EQ(output.rfind(messages({cannotLoad}) + "(", 0), 0u) << output;
}

// Faults of the file itself have their own messages, which separate a failed open from a failed
// read and carry no position.
TEST_F(ConfTest, FileFaultsGiveTheOpenOrReadMessage) {
  // Nothing has been written yet, so the path from SetUp does not exist.
  EXPECT_FALSE(ParseFile(path));
  EXPECT_EQ(
      output,
      base::Format("ERROR: cannot open config file %q: open %s: no such file "
                   "or directory\n",
                   {path, path}));

  // ParseFile is called directly here, without the reset in parse(), so the earlier message has to
  // be removed by hand.
  output.clear();
  // The name holds quotes, a backslash and a tab. They are escaped where the path is quoted, but
  // stay as they are in the reason that follows.
  const std::string odd = dir + "/a \"quoted\"\\\tname";
  EXPECT_FALSE(ParseFile(odd));
  EXPECT_EQ(output, "ERROR: cannot open config file \"" + dir +
                        "/a \\\"quoted\\\"\\\\\\tname\": open " + odd +
                        ": no such file or directory\n");

  output.clear();
  // Opening a directory is expected to succeed and reading it to fail, so this gives the read
  // message.
  EXPECT_FALSE(ParseFile(dir));
  EXPECT_EQ(output,
            base::Format(
                "ERROR: cannot read config file %q: read %s: is a directory\n",
                {dir, dir}));

  // An empty file counts as a read that met the end at once. It is reported as EOF and not as a
  // list of missing keys.
  EXPECT_FALSE(parse(""));
  EXPECT_EQ(output,
            base::Format("ERROR: cannot read config file %q: EOF\n", {path}));

  // Refused permission cannot be produced with chmod when tests run as root.
  write(document());
  // The parse() above left its EOF message here.
  output.clear();
  // Wraps the real file system, so that just the opening is made to fail while a valid file exists
  // at the path.
  os::FaultyFiles files(os::RealFiles());
  // Called with the path; the error it returns takes the place of the open result. The text must
  // have the form "open <path>: <reason>", because the expected message repeats it unchanged.
  files.openFault = [](const std::string& p) {
    return std::optional(base::Fail("open " + p + ": permission denied"));
  };
  EXPECT_FALSE(ParseFile(files, path));
  EXPECT_EQ(
      output,
      base::Format(
          "ERROR: cannot open config file %q: open %s: permission denied\n",
          {path, path}));
}

// A file whose reads deliver scripted results, one per call.
class scriptedFiles final : public os::FileSystem {
 public:
  // Takes over the list of results. An entry is either the bytes of one read or an error to
  // report.
  explicit scriptedFiles(std::vector<base::Result<std::string>> script)
      : reads(std::move(script)) {}

  // The path is ignored. Every reader draws from the same list, so opening again continues the
  // script and does not restart it.
  base::Result<std::unique_ptr<os::Reader>> Open(const std::string&) override {
    return std::unique_ptr<os::Reader>(new reader(reads));
  }
  base::Result<std::unique_ptr<os::Writer>> Create(
      const std::string&) override {
    // Reading a config file needs neither Create nor Remove; both fail, so a loader that began to
    // depend on them would get an error.
    return base::Fail("unused");
  }
  base::Result<void> Remove(const std::string&) override {
    return base::Fail("unused");
  }

 private:
  // Keeps a reference to the script of the enclosing object and must not outlive it.
  class reader final : public os::Reader {
   public:
    explicit reader(std::vector<base::Result<std::string>>& script)
        : reads(script) {}
    // Delivers one entry of the script per call and removes it, which makes the number of calls
    // visible through the data they return.
    base::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
      // A length of zero marks the end of the file, so a caller that reads until the end also
      // comes to a stop.
      if (reads.empty()) return std::size_t{0};
      // Moved out before the erase below destroys the entry.
      base::Result<std::string> next = std::move(reads.front());
      reads.erase(reads.begin());
      if (!next) return next.error();
      // Copies the entry in one piece, so a scripted text has to fit into the buffer of the
      // caller.
      std::copy(next->begin(), next->end(), buffer.begin());
      return next->size();
    }

   private:
    std::vector<base::Result<std::string>>& reads;
  };
  std::vector<base::Result<std::string>> reads;
};

// Fixes that the loader calls Read a single time and takes what it gets as the whole file.
TEST_F(ConfTest, OneReadOnly) {
  // A short first read is all there is: the rest of the file is never seen.
  scriptedFiles shortRead({document(), std::string("bind_port = 1234\n")});
  // The first entry alone is a complete config. A second read would bring in bind_port = 1234 and
  // change the port checked below.
  EXPECT_TRUE(ParseFile(shortRead, "server.conf"));
  EXPECT_EQ(Conf.BindPort, 8000);

  // A single error entry makes the first read fail after a successful open.
  scriptedFiles failing({base::Fail("read server.conf: input/output error")});
  EXPECT_FALSE(ParseFile(failing, "server.conf"));
  // The output was not cleared since the successful load above, so this also shows that the load
  // printed nothing.
  EXPECT_EQ(output,
            "ERROR: cannot read config file \"server.conf\": read server.conf: "
            "input/output error\n");
}

// Covers the splitting alone, without a config file. Whether the names are known languages is
// judged later, during validation.
TEST(LanguageListTest, SplitsAtCommasAndDropsTheBlanksAround) {
  struct Case {
    const char* value;
    std::vector<std::string> expected;
  };
  // A value of blanks only gives no elements, but an empty place between or after commas is kept
  // as an empty text: "de," gives "de" and "". This is what lets validation refuse such a list
  // instead of quietly shortening it. Blanks inside an element stay, so "de fr" is one name.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"de", {"de"}},
      {" de , fr\t,sv ", {"de", "fr", "sv"}},
      {"de,,fr", {"de", "", "fr"}},
      {"de,", {"de", ""}},
      {"de fr", {"de fr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(LanguageList(c.value), c.expected);
  }
}

}  // namespace
}  // namespace conf
