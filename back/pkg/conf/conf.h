// The service's whole configuration: one process-wide record, filled once at
// start-up from a TOML file and read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace os {
class FileSystem;
}

namespace conf {

// Bounds on the picture settings, so that every challenge can be drawn and a
// picture fits in memory. Zero is reported as a missing value, anything else
// outside them as a bad value.
inline constexpr std::int64_t MinCaptchaSide = 16;
inline constexpr std::int64_t MaxCaptchaSide = 4096;
inline constexpr std::int64_t MaxCaptchaLength = 100;

// Field order and defaults are part of the contract: a key missing from the
// file leaves its default in place.
struct conf {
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
};

// The process-wide record. Written only by ParseFile, on the start-up thread
// before any request thread exists; read without a lock afterwards. Never
// destroyed, since detached background threads may read it at exit.
extern conf& Conf;

// Reads the first 10000 bytes of `path` with one read, fills Conf from the
// TOML document and validates every field in a fixed order, writing one
// "ERROR: ..." line to the diagnostics sink per problem found; no message
// shows the password. Returns true when the file was read, parsed
// and every check passed; after false Conf may be partly filled. Never ends
// the process. REQUIRES: no other thread reads Conf meanwhile.
bool ParseFile(const std::string& path);

// As above, reading through `files` (tests inject faults with it).
bool ParseFile(os::FileSystem& files, const std::string& path);

// The loader's own rules, declared here for the tests of this folder.

// True when `text` is an IPv4 address in dotted decimal (four parts of 0-255,
// no leading zeros) or an IPv6 address in text form, possibly with a dotted
// IPv4 tail. The first '.' or ':' in `text` selects the form. Brackets, zones,
// names and the empty text are refused.
bool isIPAddress(std::string_view text);

// Parses duration notation: an optional sign, then one or more pieces, each a
// decimal number with an optional fraction followed by one of the units ns,
// us (or µs, μs), ms, s, m, h; "0" with an optional sign needs no unit.
// Fractions are exact (truncated to whole nanoseconds). Fails, with a
// description that quotes `text`, on any other form and on a total outside
// the signed 64-bit range of nanoseconds.
base::Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

}  // namespace conf
