// The service's whole configuration: one process-wide record, filled once at
// start-up from a TOML file and read-only afterwards.
//
// Adding a key:
//   1. Add the field to Config below, with its default as initialiser.
//   2. Add one line for it at the end of the table in `keys()` in conf.cc:
//      the key's name, the field and, when values need one, a check such as
//      notEmpty or inRange(1, 65535) (or a new one written beside them; a
//      check returns nothing for a good value, else a flaw that makes the
//      message "missing value for '<key>'" or "bad value for '<key>' ...:
//      should be <text>"). The field's type chooses the TOML type the key
//      takes: std::string a string, std::int64_t an integer, bool a boolean,
//      std::chrono::nanoseconds an integer of nanoseconds or a duration
//      string ("90s").
//   3. When its value is a secret, list the key beside "smtp_password" in
//      namesPassword() in toml_input.cc, so that a syntax fault in the value
//      shows only the kind of fault; and no check's text may show the value.
//   4. Describe it in the key table of docs/reference.md, in the table's
//      order (conf_test checks it; contactd.conf(5) is made from it).
// The table's order is the order in which wrong types and failed checks are
// reported; a new key goes at its end. A rule about several fields at once
// goes into validate() in conf.cc, after the table's checks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace os {
class FileSystem;
}

namespace conf {

// One row of mail_topics: forms whose "topic" is Name go to Receiver.
struct Topic {
  std::string Name;
  std::string Receiver;
};
// Bounds on mail_topics.
inline constexpr std::size_t MaxTopics = 64;
inline constexpr std::size_t MaxTopicName = 64;

// Bounds on the picture settings, so that every challenge can be drawn and a
// picture fits in memory. Zero is reported as a missing value, anything else
// outside them as a bad value.
inline constexpr std::int64_t MinCaptchaSide = 16;
inline constexpr std::int64_t MaxCaptchaSide = 4096;
inline constexpr std::int64_t MaxCaptchaLength = 100;
// Bound on captcha_max_pending: a billion pictures already fill a terabyte.
inline constexpr std::int64_t MaxCaptchaPending = 1'000'000'000;
// Bound on captcha_max_bytes: 1 PiB, more than any folder holds.
inline constexpr std::int64_t MaxCaptchaBytes = std::int64_t{1} << 50;

// Field order and defaults are part of the contract: a key missing from the
// file leaves its default in place.
struct Config {
  std::string BindHost = "127.0.0.1";
  std::int64_t BindPort = 8000;
  std::string SMTPHost;
  std::int64_t SMTPPort = 0;
  std::string SMTPUsername;
  std::string SMTPPassword;
  std::string SMTPReceiver;
  std::string CaptchaDirectory;
  std::int64_t CaptchaLength = 6;
  std::int64_t CaptchaWidth = 240;
  std::int64_t CaptchaHeight = 80;
  std::chrono::nanoseconds CaptchaExpiration = std::chrono::hours(1);
  bool CaptchaAudio = false;
  std::string CaptchaAudioVoice = "en";
  // The contact mail's options; the defaults give the plain mail.
  std::string SiteName = "example.com";
  bool MailReplyToVisitor = false;
  bool MailMessageId = false;
  std::string MailSpoolDirectory;  // empty: no spool
  std::chrono::nanoseconds MailSpoolGiveUp = std::chrono::hours(72);
  std::string SMTPHeloName = "localhost";
  // "memory", or the redis:// URL of a shared challenge store; may hold a
  // password, so no message shows it.
  std::string CaptchaStore = "memory";
  // The most challenges whose pictures wait for removal at once; 0: no bound.
  std::int64_t CaptchaMaxPending = 1'000'000;
  // "host:port" of the operator's listener (metrics, health); empty: none.
  std::string MetricsListen;
  // Encrypted delivery: the receiver's OpenPGP public key file (empty: plain
  // mail) and the Subject such mail carries (empty: the usual one).
  std::string MailEncryptTo;
  std::string MailEncryptedSubject;
  // Receivers by the form's topic, in the order of the file; a form of no
  // listed topic goes to SMTPReceiver. Empty: the form has no topic.
  std::vector<Topic> MailTopics;
  // The most bytes on disk that the files of pending challenges (pictures
  // and sounds) take at once; 0: no bound.
  std::int64_t CaptchaMaxBytes = 256 << 20;

  // Languages of AudioLanguages whose visitors hear the digits in that
  // language's own voice ("de, fr"); empty: every sound in
  // CaptchaAudioVoice.
  std::string CaptchaAudioLanguages;
  // The spam defences, each off by default.
  // A right answer sooner than this after its challenge was issued is a
  // trap's catch; 0: no wait-time trap.
  std::chrono::nanoseconds ContactMinFillTime{0};
  // The JSON key of a form field no visitor sees; empty: no honeypot.
  std::string ContactHoneypotField;
  // What a caught form is told: "418" (as a refused answer) or "200" (as a
  // sent form).
  std::string ContactTrapAnswer = "418";
  // The zero bits of the proof of work per challenge; 0: no work.
  std::int64_t CaptchaPowBits = 0;
  // The key of the work's MAC, a secret shared by every process of one
  // shared store; empty: drawn per process (memory store only).
  std::string CaptchaPowKey;
  // false (only with captcha_pow_bits): challenges without a picture.
  bool CaptchaPicture = true;
  // The most links in a form's texts; -1: no such rule.
  std::int64_t ContactMaxLinks = -1;
  // A file of blocked e-mail domains, one a line; empty: no such rule.
  std::string ContactBlockedEmailDomains;
  // What a form matching a content rule gets: "refuse" (400, not mailed) or
  // "tag" (mailed with its verdict).
  std::string ContactRulesAction = "refuse";
  // A file of blocked networks (CIDR ranges), one a line; empty: no rule.
  std::string ContactBlockedNetworks;
  // The proxies (addresses or CIDR ranges, separated by commas or blanks)
  // whose X-Forwarded-For names the client; empty: none.
  std::string TrustedProxies;

  // Test mode, for a site's own end-to-end tests: digits that every
  // challenge also accepts (still once). Empty: off. Allowed only with a
  // loopback bind_host.
  std::string CaptchaTestDigits;
};

// The languages captcha_audio_languages may list, by their two-letter codes,
// each also the name of its espeak-ng voice: no other text reaches the
// synthesiser.
inline constexpr std::array<std::string_view, 12> AudioLanguages = {
    "cs", "da", "de", "en", "es", "fi", "fr", "it", "nl", "pl", "pt", "sv"};

// The entries of a captcha_audio_languages value, split at commas with the
// blanks around each dropped, in their order; an empty value gives none and
// an empty entry gives an empty text.
std::vector<std::string> LanguageList(std::string_view value);

// The process-wide record. Written only by ParseFile, on the start-up thread
// before any request thread exists; read without a lock afterwards. Never
// destroyed, since detached background threads may read it at exit.
extern Config& Conf;

// Reads the first 10000 bytes of `path` with one read, fills Conf from the
// TOML document and validates every field in a fixed order, writing one
// "ERROR: ..." line to the diagnostics sink per problem found; no message
// shows the password. Returns true when the file was read, parsed
// and every check passed; after false Conf may be partly filled. Never ends
// the process. REQUIRES: no other thread reads Conf meanwhile.
bool ParseFile(const std::string& path);

// As above, reading through `files` (tests inject faults with it).
bool ParseFile(os::FileSystem& files, const std::string& path);

// The name of every key the file may set, in the order of filling and
// validation; the documentation's key table is checked against it.
std::vector<std::string_view> KeyNames();

}  // namespace conf
