// How the endpoints match the JSON keys of a body to the keys they know.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace api {

// The JSON keys of the contact form, as the page writes them.
inline constexpr std::array<std::string_view, 7> FormKeys = {
    "name",    "email",     "phone",        "company",
    "message", "captchaId", "captchaDigits"};

// The key of the proof of work's solution in the contact form.
inline constexpr std::string_view WorkKey = "captchaWork";

// The key of the form's topic (see mail_topics).
inline constexpr std::string_view TopicKey = "topic";

// The longest honeypot key the configuration takes.
inline constexpr std::size_t MaxHoneypotKeyBytes = 64;

// True when `key` may name the contact form's honeypot field: 1 to
// MaxHoneypotKeyBytes ASCII letters, digits, '_' and '-', and none of
// FormKeys, WorkKey or TopicKey, not even in another letter case.
bool HoneypotKeyAllowed(std::string_view key);

// True when `written`, a key as a client wrote it, names `key` without regard
// to letter case under Unicode simple case folding: besides the ASCII letters
// in either case, the long s (U+017F) reads as "s" and the Kelvin sign
// (U+212A) as "k", the only other characters that fold to ASCII letters.
// Callers first look for the exact key and fall back to this.
// REQUIRES: `key` is ASCII and `written` valid UTF-8.
bool SameKey(std::string_view written, std::string_view key);

}  // namespace api
