#include "back/pkg/conf/conf.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// The reader's internal assertions stay off in every build, as in Release:
// one of them aborts on a table header that opens with no key character
// ("[$a]"), which the reader's own error path then reports properly.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include "back/pkg/api/keys.h"
#include "back/pkg/conf/duration.h"
#include "back/pkg/conf/listen_address.h"
#include "back/pkg/conf/toml_input.h"
#include "back/pkg/guard/networks.h"
#include "back/pkg/guard/work.h"
#include "platform/base/ascii.h"
#include "platform/base/diag.h"
#include "platform/base/host_port.h"
#include "platform/base/result.h"
#include "platform/mime/address.h"
#include "platform/os/file.h"
#include "platform/redis/redis.h"
#include "platform/speech/speech.h"

namespace conf {

Config& Conf = *new Config;

namespace {

// What a check found wrong with a value.
struct flaw {
  bool missing = false;  // reported as a missing value, else as a bad one
  std::string should;    // for a bad value: what it should be
};

// A check of one field's value: nothing when the value is good.
template <typename T>
using check = std::function<std::optional<flaw>(const T&)>;

// The field a key fills; its type chooses the TOML type the key takes.
using member = std::variant<std::string Config::*, std::int64_t Config::*,
                            bool Config::*, std::chrono::nanoseconds Config::*,
                            std::vector<Topic> Config::*>;

struct key {
  template <typename T>
  key(std::string_view keyName, T Config::*field,
      std::type_identity_t<check<T>> test = {})
      : name(keyName), target(field) {
    if (test) {
      validate = [field, test](const Config& c) { return test(c.*field); };
    }
  }

  std::string_view name;
  member target;
  std::function<std::optional<flaw>(const Config&)> validate;  // may be empty
};

std::optional<flaw> notEmpty(const std::string& value) {
  if (value.empty()) return flaw{true, {}};
  return std::nullopt;
}

std::optional<flaw> ipAddress(const std::string& value) {
  if (!base::IsIPAddress(value)) return flaw{false, "a valid IP address"};
  return std::nullopt;
}

// Empty (no listener) or "host:port".
std::optional<flaw> listenAddress(const std::string& value) {
  if (value.empty() || ParseListenAddress(value)) return std::nullopt;
  return flaw{false,
              "host:port with an IP address (IPv6 in brackets) and a port in "
              "1-65535"};
}

// A value outside low-high is a bad one.
check<std::int64_t> inRange(std::int64_t low, std::int64_t high) {
  return [low, high](std::int64_t value) -> std::optional<flaw> {
    if (value >= low && value <= high) return std::nullopt;
    return flaw{false, base::Format("an integer in %d-%d", {low, high})};
  };
}

// Zero is a missing value; any other value outside low-high a bad one.
check<std::int64_t> count(std::int64_t low, std::int64_t high) {
  return [low, high](std::int64_t value) -> std::optional<flaw> {
    if (value == 0) return flaw{true, {}};
    return inRange(low, high)(value);
  };
}

// The voice is looked up only when the audio challenge is on: starting the
// synthesiser is needless work for everyone else.
key audioVoice() {
  key k("captcha_audio_voice", &Config::CaptchaAudioVoice);
  k.validate = [](const Config& c) -> std::optional<flaw> {
    if (!c.CaptchaAudio || speech::VoiceExists(c.CaptchaAudioVoice)) {
      return std::nullopt;
    }
    return flaw{false, "the name of an installed espeak-ng voice"};
  };
  return k;
}

// Each entry one of AudioLanguages, and when the audio challenge is on an
// installed voice.
key audioLanguages() {
  key k("captcha_audio_languages", &Config::CaptchaAudioLanguages);
  k.validate = [](const Config& c) -> std::optional<flaw> {
    for (const std::string& language : LanguageList(c.CaptchaAudioLanguages)) {
      const bool listed =
          std::ranges::find(AudioLanguages, language) != AudioLanguages.end();
      if (!listed || (c.CaptchaAudio && !speech::VoiceExists(language))) {
        return flaw{false,
                    "a comma-separated list of cs, da, de, en, es, fi, fr, "
                    "it, nl, pl, pt, sv, each an installed espeak-ng voice"};
      }
    }
    return std::nullopt;
  };
  return k;
}

// Letters, digits, hyphens and dots, no empty label, at most 253 bytes.
std::optional<flaw> hostName(const std::string& value) {
  const auto fine = [&] {
    if (value.empty() || value.size() > 253) return false;
    if (value.front() == '.' || value.back() == '.') return false;
    if (value.find("..") != std::string::npos) return false;
    for (const char c : value) {
      if (!base::IsLetterOrDigit(c) && c != '-' && c != '.') return false;
    }
    return true;
  };
  if (fine()) return std::nullopt;
  return flaw{false,
              "a host name (letters, digits, hyphens and dots, at most 253 "
              "bytes)"};
}

std::optional<flaw> positive(const std::chrono::nanoseconds& value) {
  if (value > std::chrono::nanoseconds::zero()) return std::nullopt;
  return flaw{false, "a positive duration"};
}

// "auto" or a host name.
std::optional<flaw> heloName(const std::string& value) {
  if (value == "auto" || !hostName(value)) return std::nullopt;
  return flaw{false, "\"auto\" or " + hostName(value)->should};
}

// "memory" or a Redis URL; the message never shows the value, which may hold
// the store's password.
std::optional<flaw> challengeStore(const std::string& value) {
  if (value == "memory" || redis::ParseUrl(value)) return std::nullopt;
  return flaw{false, "\"memory\" or redis://[:password@]host[:port][/db]"};
}

// Empty, or printable ASCII and spaces, at most 200 bytes: a header value
// written as it is.
std::optional<flaw> headerText(const std::string& value) {
  const bool fine = value.size() <= 200 &&
                    std::all_of(value.begin(), value.end(),
                                [](char c) { return c >= 0x20 && c < 0x7F; });
  if (fine) return std::nullopt;
  return flaw{false, "printable ASCII text of at most 200 bytes"};
}

// At most MaxTopics rows, each a name of 1 to MaxTopicName letters, digits,
// hyphens and underscores, named once, with one e-mail address (an RFC 5322
// addr-spec or name-addr, ASCII).
std::optional<flaw> topics(const std::vector<Topic>& rows) {
  const auto goodName = [](const std::string& name) {
    return !name.empty() && name.size() <= MaxTopicName &&
           std::all_of(name.begin(), name.end(), [](char c) {
             return base::IsLetterOrDigit(c) || c == '-' || c == '_';
           });
  };
  bool fine = rows.size() <= MaxTopics;
  for (std::size_t i = 0; fine && i < rows.size(); ++i) {
    fine = goodName(rows[i].Name) &&
           mime::ParseAddress(rows[i].Receiver).has_value();
    for (std::size_t j = 0; fine && j < i; ++j)
      fine = rows[j].Name != rows[i].Name;
  }
  if (fine) return std::nullopt;
  return flaw{false,
              base::Format("a table of at most %d topics, each named by 1-%d "
                           "letters, digits, '-' or '_', of one e-mail address",
                           {MaxTopics, MaxTopicName})};
}

std::optional<flaw> notNegative(const std::chrono::nanoseconds& value) {
  if (value >= std::chrono::nanoseconds::zero()) return std::nullopt;
  return flaw{false, "a duration of 0 or more"};
}

// Empty, or a key that the form does not use itself.
std::optional<flaw> honeypotField(const std::string& value) {
  if (value.empty() || api::HoneypotKeyAllowed(value)) return std::nullopt;
  return flaw{false,
              "empty or a JSON key of 1-64 letters, digits, '_' and '-' that "
              "is none of the form's own"};
}

std::optional<flaw> trapAnswer(const std::string& value) {
  if (value == "418" || value == "200") return std::nullopt;
  return flaw{false, "\"418\" or \"200\""};
}

std::optional<flaw> networkList(const std::string& value) {
  if (guard::ParseNetworkList(value)) return std::nullopt;
  return flaw{false, "IP addresses or CIDR ranges separated by commas"};
}

std::optional<flaw> rulesAction(const std::string& value) {
  if (value == "refuse" || value == "tag") return std::nullopt;
  return flaw{false, "\"refuse\" or \"tag\""};
}

// A challenge without a picture is checked by its work alone.
key picture() {
  key k("captcha_picture", &Config::CaptchaPicture);
  k.validate = [](const Config& c) -> std::optional<flaw> {
    if (c.CaptchaPicture || c.CaptchaPowBits > 0) return std::nullopt;
    return flaw{false, "true unless captcha_pow_bits is set"};
  };
  return k;
}

// Required with proof of work on a shared store, whose processes must all
// check one another's work; no message shows the value.
key powKey() {
  key k("captcha_pow_key", &Config::CaptchaPowKey);
  k.validate = [](const Config& c) -> std::optional<flaw> {
    if (c.CaptchaPowKey.empty()) {
      if (c.CaptchaPowBits > 0 && c.CaptchaStore != "memory") {
        return flaw{true, {}};
      }
      return std::nullopt;
    }
    if (c.CaptchaPowKey.size() >= guard::MinWorkKeyBytes) return std::nullopt;
    return flaw{
        false,
        base::Format("a secret of at least %d bytes",
                     {static_cast<std::int64_t>(guard::MinWorkKeyBytes)})};
  };
  return k;
}

// Test mode makes every challenge answerable without its picture: empty, or
// as many digits as a challenge has, and only while the service listens on
// loopback, so that a public address can never serve it.
key testDigits() {
  key k("captcha_test_digits", &Config::CaptchaTestDigits);
  k.validate = [](const Config& c) -> std::optional<flaw> {
    const std::string& digits = c.CaptchaTestDigits;
    if (digits.empty()) return std::nullopt;
    const bool digitsOnly =
        std::all_of(digits.begin(), digits.end(), base::IsDigit);
    if (!digitsOnly ||
        static_cast<std::int64_t>(digits.size()) != c.CaptchaLength) {
      return flaw{false, "empty, or as many digits 0-9 as captcha_length"};
    }
    if (!base::IsLoopbackAddress(c.BindHost)) {
      return flaw{false, "empty unless bind_host is a loopback address"};
    }
    return std::nullopt;
  };
  return k;
}

// Every key the file may set, in the order of filling and of validation.
const std::vector<key>& keys() {
  // clang-format off
  static const std::vector<key>& table = *new std::vector<key>{
      {"bind_host",          &Config::BindHost,          ipAddress},
      {"bind_port",          &Config::BindPort,          inRange(1, 65535)},
      {"smtp_host",          &Config::SMTPHost,          notEmpty},
      {"smtp_port",          &Config::SMTPPort,          inRange(1, 65535)},
      {"smtp_username",      &Config::SMTPUsername,      notEmpty},
      {"smtp_password",      &Config::SMTPPassword,      notEmpty},
      {"smtp_receiver",      &Config::SMTPReceiver,      notEmpty},
      {"captcha_directory",  &Config::CaptchaDirectory,  notEmpty},
      {"captcha_length",     &Config::CaptchaLength,     count(1, MaxCaptchaLength)},
      {"captcha_width",      &Config::CaptchaWidth,      count(MinCaptchaSide, MaxCaptchaSide)},
      {"captcha_height",     &Config::CaptchaHeight,     count(MinCaptchaSide, MaxCaptchaSide)},
      {"captcha_expiration", &Config::CaptchaExpiration},
      {"captcha_audio",      &Config::CaptchaAudio},
      audioVoice(),
      {"site_name",             &Config::SiteName,           hostName},
      {"mail_reply_to_visitor", &Config::MailReplyToVisitor},
      {"mail_message_id",       &Config::MailMessageId},
      {"mail_spool_directory",  &Config::MailSpoolDirectory},
      {"mail_spool_give_up",    &Config::MailSpoolGiveUp,    positive},
      {"smtp_helo_name",        &Config::SMTPHeloName,       heloName},
      {"captcha_store",      &Config::CaptchaStore,      challengeStore},
      {"captcha_max_pending", &Config::CaptchaMaxPending, inRange(0, MaxCaptchaPending)},
      {"metrics_listen",     &Config::MetricsListen,     listenAddress},
      {"captcha_max_bytes",  &Config::CaptchaMaxBytes,   inRange(0, MaxCaptchaBytes)},
      audioLanguages(),
      {"contact_min_fill_time",  &Config::ContactMinFillTime,   notNegative},
      {"contact_honeypot_field", &Config::ContactHoneypotField, honeypotField},
      {"contact_trap_answer",    &Config::ContactTrapAnswer,    trapAnswer},
      {"captcha_pow_bits",       &Config::CaptchaPowBits,       inRange(0, guard::MaxWorkBits)},
      powKey(),
      picture(),
      {"contact_max_links",      &Config::ContactMaxLinks,      inRange(-1, 10000)},
      {"contact_blocked_email_domains", &Config::ContactBlockedEmailDomains},
      {"contact_rules_action",   &Config::ContactRulesAction,   rulesAction},
      {"contact_blocked_networks", &Config::ContactBlockedNetworks},
      {"trusted_proxies",        &Config::TrustedProxies,       networkList},
      {"mail_encrypt_to",        &Config::MailEncryptTo},
      {"mail_encrypted_subject", &Config::MailEncryptedSubject, headerText},
      {"mail_topics",            &Config::MailTopics,           topics},
      testDigits(),
  };
  // clang-format on
  return table;
}

// Only this much of the file is ever read, with a single read.
constexpr std::size_t maxConfigBytes = 10000;

base::Result<std::string> readOnce(os::Reader& reader) {
  std::vector<std::uint8_t> buffer(maxConfigBytes);
  auto n = reader.Read(buffer);
  if (!n) return std::move(n).error();
  if (*n == 0) return base::Fail("EOF");
  return std::string(buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(*n));
}

std::string_view withoutBom(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (text.starts_with(bom)) text.remove_prefix(bom.size());
  return text;
}

struct entry {
  const toml::key* key;
  const toml::node* node;
};

// The top-level key `name`, else its ALL-CAPS form.
std::optional<entry> lookup(const toml::table& table, std::string_view name) {
  const std::string upper = base::ToUpper(name);
  for (const std::string_view form : {name, std::string_view(upper)}) {
    if (auto it = table.find(form); it != table.end()) {
      return entry{&it->first, &it->second};
    }
  }
  return std::nullopt;
}

std::string_view typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::array:
      return "an array";
    default:
      return "a table";
  }
}

std::string at(const toml::source_position& position,
               std::string_view description) {
  return base::Format("(%d, %d): %s",
                      {position.line, position.column, description});
}

base::Error wrongType(const entry& e, std::string_view wanted) {
  return base::Fail(
      at(e.key->source().begin,
         base::Format("'%s' should be %s, not %s",
                      {e.key->str(), wanted, typeName(*e.node)})));
}

// One overload per field type: the value of `e` into `out`.

base::Result<void> take(const entry& e, const readerInput& input,
                        std::string& out) {
  const auto* s = e.node->as_string();
  if (s == nullptr) return wrongType(e, "a string");
  out = restored(input, s->get());
  return {};
}

base::Result<void> take(const entry& e, const readerInput&, std::int64_t& out) {
  const auto* n = e.node->as_integer();
  if (n == nullptr) return wrongType(e, "an integer");
  out = n->get();
  return {};
}

base::Result<void> take(const entry& e, const readerInput&, bool& out) {
  const auto* b = e.node->as_boolean();
  if (b == nullptr) return wrongType(e, "a boolean");
  out = b->get();
  return {};
}

base::Result<void> take(const entry& e, const readerInput& input,
                        std::chrono::nanoseconds& out) {
  if (const auto* n = e.node->as_integer()) {
    out = std::chrono::nanoseconds(n->get());
    return {};
  }
  const auto* s = e.node->as_string();
  if (s == nullptr) {
    return wrongType(e, "an integer count of nanoseconds or a duration string");
  }
  auto d = parseDuration(restored(input, s->get()));
  if (!d) {
    return base::Fail(at(e.node->source().begin,
                         base::Format("bad value for '%s': %s",
                                      {e.key->str(), d.error().message})));
  }
  out = *d;
  return {};
}

// A table of texts: each member a topic and its receiver, in file order.
base::Result<void> take(const entry& e, const readerInput& input,
                        std::vector<Topic>& out) {
  const auto* t = e.node->as_table();
  if (t == nullptr) return wrongType(e, "a table of texts");
  std::vector<std::pair<toml::source_position, Topic>> rows;
  for (const auto& [name, value] : *t) {
    const auto* s = value.as_string();
    if (s == nullptr) {
      return base::Fail(
          at(name.source().begin,
             base::Format("'%s.%s' should be a string, not %s",
                          {e.key->str(), name.str(), typeName(value)})));
    }
    rows.push_back(
        {name.source().begin, Topic{restored(input, std::string(name.str())),
                                    restored(input, s->get())}});
  }
  // The reader keeps a table's keys sorted; the file's order is the page's.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.line, a.first.column) <
           std::pair(b.first.line, b.first.column);
  });
  out.clear();
  for (auto& row : rows) out.push_back(std::move(row.second));
  return {};
}

// Stops at the first value of a wrong type, in the order of the table.
base::Result<void> fillAll(const toml::table& table, const readerInput& input,
                           Config& c) {
  for (const key& k : keys()) {
    const std::optional<entry> e = lookup(table, k.name);
    if (!e) continue;
    auto filled = std::visit(
        [&](auto field) { return take(*e, input, c.*field); }, k.target);
    if (!filled) return filled;
  }
  return {};
}

base::Result<void> load(std::string_view doc, Config& c) {
  const readerInput input = shelter(withoutBom(doc));
  toml::parse_result parsed = toml::parse(std::string_view(input.text));
  if (!parsed) {
    const toml::source_position& begin = parsed.error().source().begin;
    return base::Fail(
        at(begin, faultDescription(input, parsed.error().description(),
                                   begin.line, begin.column)));
  }
  return fillAll(parsed.table(), input, c);
}

// Every check runs, so that one start reports every problem.
bool validate(const Config& c, const std::string& path) {
  bool ok = true;
  for (const key& k : keys()) {
    if (!k.validate) continue;
    const std::optional<flaw> f = k.validate(c);
    if (!f) continue;
    ok = false;
    if (f->missing) {
      base::Report("ERROR: missing value for '%s' in config file %q\n", k.name,
                   path);
    } else {
      base::Report(
          "ERROR: bad value for '%s' in config file %q: should be %s\n", k.name,
          path, f->should);
    }
  }
  return ok;
}

}  // namespace

std::vector<std::string_view> KeyNames() {
  std::vector<std::string_view> names;
  for (const key& k : keys()) names.push_back(k.name);
  return names;
}

bool ParseFile(const std::string& path) {
  return ParseFile(os::RealFiles(), path);
}

bool ParseFile(os::FileSystem& files, const std::string& path) {
  auto reader = files.Open(path);
  if (!reader) {
    base::Report("ERROR: cannot open config file %q: %s\n", path,
                 reader.error().message);
    return false;
  }
  auto text = readOnce(**reader);
  if (!text) {
    base::Report("ERROR: cannot read config file %q: %s\n", path,
                 text.error().message);
    return false;
  }
  if (auto loaded = load(*text, Conf); !loaded) {
    base::Report("ERROR: cannot load toml config from file %q: %s\n", path,
                 loaded.error().message);
    return false;
  }
  return validate(Conf, path);
}

std::vector<std::string> LanguageList(std::string_view value) {
  std::vector<std::string> list;
  if (value.find_first_not_of(" \t") == std::string_view::npos) return list;
  while (true) {
    const std::size_t comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    const std::size_t first = entry.find_first_not_of(" \t");
    entry =
        first == std::string_view::npos
            ? std::string_view()
            : entry.substr(first, entry.find_last_not_of(" \t") - first + 1);
    list.emplace_back(entry);
    if (comma == std::string_view::npos) return list;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace conf
