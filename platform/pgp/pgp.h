// OpenPGP encryption to one receiver's public key, through GnuPG's library
// (GPGME): the key is read once at start-up into a key ring of this process's
// own, checked, and every message is encrypted to it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace pgp {

// One public key that messages are encrypted to. Immutable; shared by every
// thread that encrypts.
class Recipient {
 public:
  virtual ~Recipient() = default;
  // The key's fingerprint, as GnuPG prints it (40 hex digits for a v4 key).
  virtual const std::string& Fingerprint() const = 0;
  // `plain` encrypted to the key as an ASCII-armored OpenPGP message,
  // without signing. Fails with the library's reason (no key material and
  // nothing of `plain` is in the message). Thread-safe.
  virtual base::Result<std::string> Encrypt(std::string_view plain) const = 0;
};

// Reads the public key in the file at `path` (ASCII-armored or binary) into a
// key ring in a new private folder under `tempRoot` (removed again when the
// Recipient is destroyed) and checks it: the file must hold exactly one key,
// and that key must be able to encrypt now (not expired, revoked, disabled or
// invalid, with an encryption subkey that is none of these either). The error
// names `path` and the reason, never key material.
base::Result<std::unique_ptr<Recipient>> LoadRecipient(
    std::string_view path, std::string_view tempRoot = "/tmp");

}  // namespace pgp
