/*
 * Compares keys by folding both sides to lower case and testing the results for equality; the
 * honeypot check uses the same comparison to keep a configured key apart from the form's own.
 */
#include "back/pkg/api/keys.h"

#include <string>

#include "platform/base/ascii.h"
#include "platform/base/utf8.h"

namespace api {
namespace {

// `key` with every letter in lower case, as far as folding can make it ASCII.
std::string foldKey(std::string_view key) {
  std::string folded;
  folded.reserve(key.size());
  while (!key.empty()) {
    const base::Utf8Char c = base::DecodeUtf8(key);
    if (c.code == 0x017F) {
      folded += 's';
    } else if (c.code == 0x212A) {
      folded += 'k';
    } else if (c.code < 0x80) {
      folded += base::ToLower(static_cast<char>(c.code));
    } else {
      // Other characters are copied byte for byte, so they match only themselves.
      folded.append(key.substr(0, c.size));
    }
    key.remove_prefix(c.size);
  }
  return folded;
}

}  // namespace

bool SameKey(std::string_view written, std::string_view key) {
  return foldKey(written) == foldKey(key);
}

bool HoneypotKeyAllowed(std::string_view key) {
  if (key.empty() || key.size() > MaxHoneypotKeyBytes) return false;
  for (const char c : key) {
    // Only a letter differs between its two cases. Bytes outside ASCII fail here, so SameKey below
    // gets plain ASCII.
    const bool letter = base::ToLower(c) != base::ToUpper(c);
    if (!letter && !base::IsDigit(c) && c != '_' && c != '-') return false;
  }
  for (const std::string_view own : FormKeys) {
    if (SameKey(key, own)) return false;
  }
  return !SameKey(key, WorkKey) && !SameKey(key, TopicKey);
}

}  // namespace api
