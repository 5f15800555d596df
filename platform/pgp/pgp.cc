/*
 * Loads one public key into a GnuPG home folder of its own and encrypts messages to it through
 * GPGME. LoadRecipient runs the steps in order: library check, file read, folder, import and key
 * check; it then moves the folder's path and the key into a recipient, which owns both from there
 * on. Each Encrypt opens a new context on that folder, so concurrent calls share nothing but
 * fields that are const after construction. Library handles sit in unique_ptrs whose deleters call
 * the matching release function, so early returns free them.
 */
#include "platform/pgp/pgp.h"

#include <gpgme.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace pgp {
namespace {

std::string reason(gpgme_error_t err) {
  char text[256];
  // The _r form writes into the caller's buffer, so threads failing at once do not share a
  // message; a text that is too long is cut, not overrun.
  gpgme_strerror_r(err, text, sizeof text);
  return text;
}

// The library wants one version check before any other call.
base::Result<void> initialise() {
  // A function-local static is initialised once even when threads race here. The outcome is kept
  // for the life of the process, failure included: gpg installed later is noticed only after a
  // restart.
  static const bool ready = [] {
    if (gpgme_check_version(nullptr) == nullptr) return false;
    return gpgme_engine_check_version(GPGME_PROTOCOL_OpenPGP) == 0;
  }();
  if (!ready) return base::Fail("GnuPG (gpg) is not installed or too old");
  return {};
}

struct ctxDeleter {
  void operator()(gpgme_ctx_t c) const { gpgme_release(c); }
};
using context = std::unique_ptr<gpgme_context, ctxDeleter>;
struct dataDeleter {
  void operator()(gpgme_data_t d) const { gpgme_data_release(d); }
};
using data = std::unique_ptr<gpgme_data, dataDeleter>;
struct keyDeleter {
  void operator()(gpgme_key_t k) const { gpgme_key_unref(k); }
};
using key = std::unique_ptr<_gpgme_key, keyDeleter>;

// A context must not be used by two threads at once, so callers make one per operation. The null
// file name keeps the default gpg program, while `home` replaces the user's own key ring.
base::Result<context> newContext(const std::string& home) {
  gpgme_ctx_t raw = nullptr;
  if (const auto err = gpgme_new(&raw); err != 0)
    return base::Fail(reason(err));
  context c(raw);
  if (const auto err = gpgme_ctx_set_engine_info(
          c.get(), GPGME_PROTOCOL_OpenPGP, nullptr, home.c_str());
      err != 0) {
    return base::Fail(reason(err));
  }
  gpgme_set_armor(c.get(), 1);
  gpgme_set_offline(c.get(), 1);
  return c;
}

base::Result<data> dataOf(std::string_view bytes) {
  gpgme_data_t raw = nullptr;
  // Copied (last argument 1): the buffer need not outlive the call.
  if (const auto err =
          gpgme_data_new_from_mem(&raw, bytes.data(), bytes.size(), 1);
      err != 0) {
    return base::Fail(reason(err));
  }
  return data(raw);
}

base::Result<data> emptyData() {
  gpgme_data_t raw = nullptr;
  if (const auto err = gpgme_data_new(&raw); err != 0)
    return base::Fail(reason(err));
  return data(raw);
}

// Empties `d` and returns its bytes. The library call destroys the data object itself, so the
// unique_ptr must give it up first or it would be released twice. The buffer belongs to the
// library and goes back through gpgme_free, not free.
std::string release(data& d) {
  std::size_t length = 0;
  char* bytes = gpgme_data_release_and_get_mem(d.release(), &length);
  std::string out(bytes == nullptr ? "" : bytes, length);
  gpgme_free(bytes);
  return out;
}

bool usable(unsigned revoked, unsigned expired, unsigned disabled,
            unsigned invalid) {
  return !revoked && !expired && !disabled && !invalid;
}

// Why the key cannot be used for encryption now, or empty when it can.
std::string unusableBecause(gpgme_key_t k) {
  // The key's own flags come before the subkeys: an expired key may have no usable subkey either,
  // and the general message at the end would then hide the real reason.
  if (k->revoked) return "the key is revoked";
  if (k->expired) return "the key has expired";
  if (k->disabled) return "the key is disabled";
  if (k->invalid) return "the key is invalid";
  // GPGME lists the primary key as the first entry, so a primary key that can itself encrypt is
  // accepted too.
  for (gpgme_subkey_t s = k->subkeys; s != nullptr; s = s->next) {
    if (s->can_encrypt &&
        usable(s->revoked, s->expired, s->disabled, s->invalid))
      return {};
  }
  return "the key has no subkey that can encrypt now";
}

class recipient final : public Recipient {
 public:
  // Takes over the folder `keyRing`, which the destructor deletes with all it holds, so it must be
  // one made for this object alone.
  recipient(std::string keyRing, std::string keyFingerprint, key found)
      : home(std::move(keyRing)),
        fingerprint(std::move(keyFingerprint)),
        receiverKey(std::move(found)) {}
  ~recipient() override {
    // The error_code overload does not report a failed removal by throwing, which would end the
    // program when it left a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }

  const std::string& Fingerprint() const override { return fingerprint; }

  base::Result<std::string> Encrypt(std::string_view plain) const override {
    auto c = newContext(home);
    if (!c) return std::move(c).error();
    auto in = dataOf(plain);
    if (!in) return std::move(in).error();
    auto out = emptyData();
    if (!out) return std::move(out).error();
    // The library reads keys up to a null entry. The pointer is only lent: receiverKey keeps its
    // reference.
    gpgme_key_t keys[] = {receiverKey.get(), nullptr};
    // The key ring holds the one key the operator named: it needs no web of
    // trust to be believed.
    if (const auto err = gpgme_op_encrypt(
            c->get(), keys, GPGME_ENCRYPT_ALWAYS_TRUST, in->get(), out->get());
        err != 0) {
      return base::Fail("cannot encrypt: " + reason(err));
    }
    return release(*out);
  }

 private:
  const std::string home;
  const std::string fingerprint;
  // Listed once at start-up: looking it up per message would run gpg a
  // second time for every form. Encryption only reads it.
  const key receiverKey;
};

base::Result<std::string> makeHome(std::string_view tempRoot) {
  std::string pattern = std::string(tempRoot) + "/contactd-gpg-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` is the real path afterwards, and it creates
  // the folder with access for its owner only.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return base::Fail(
        "cannot make a key ring folder in " + std::string(tempRoot) + ": " +
        std::error_code(errno, std::generic_category()).message());
  }
  return pattern;
}

// Measures first and reads second, so the limit applies before any buffer is allocated. A file
// that grows in between is read only up to the measured size.
base::Result<std::string> readKeyFile(std::string_view path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return base::Fail(ec.message());
  // A public key with a few subkeys and signatures is a few kilobytes; a
  // megabyte is far beyond any the operator means.
  if (size > 1024 * 1024) return base::Fail("larger than 1 MiB");
  FILE* f = std::fopen(std::string(path).c_str(), "rb");
  if (f == nullptr)
    return base::Fail(
        std::error_code(errno, std::generic_category()).message());
  std::string bytes(size, '\0');
  const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  // Fewer bytes than measured may arrive, for instance when the file has shrunk; without the cut,
  // zero bytes would trail the key.
  bytes.resize(got);
  return bytes;
}

struct imported {
  std::string fingerprint;
  key found;
};

// Imports the key file's bytes into `home`: its one key, checked.
base::Result<imported> importOne(const std::string& home,
                                 std::string_view bytes) {
  auto c = newContext(home);
  if (!c) return std::move(c).error();
  auto in = dataOf(bytes);
  if (!in) return std::move(in).error();
  if (const auto err = gpgme_op_import(c->get(), in->get()); err != 0)
    return base::Fail(reason(err));
  // The result belongs to the context and lasts only until its next operation, so the fingerprints
  // are copied out before gpgme_get_key runs on the same context.
  const gpgme_import_result_t result = gpgme_op_import_result(c->get());
  std::vector<std::string> fingerprints;
  for (auto* i = result == nullptr ? nullptr : result->imports; i != nullptr;
       i = i->next) {
    // The list also has entries for keys that failed to import, marked by a non-zero result; they
    // do not count towards the one key.
    if (i->result == 0 && i->fpr != nullptr) fingerprints.emplace_back(i->fpr);
  }
  if (fingerprints.empty()) return base::Fail("the file holds no OpenPGP key");
  if (fingerprints.size() > 1)
    return base::Fail("the file holds more than one key");
  gpgme_key_t raw = nullptr;
  // The last argument, 0, asks for the public key and not a secret one.
  if (const auto err =
          gpgme_get_key(c->get(), fingerprints[0].c_str(), &raw, 0);
      err != 0) {
    return base::Fail(reason(err));
  }
  key k(raw);
  if (const std::string why = unusableBecause(k.get()); !why.empty())
    return base::Fail(why);
  return imported{fingerprints[0], std::move(k)};
}

}  // namespace

base::Result<std::unique_ptr<Recipient>> LoadRecipient(
    std::string_view path, std::string_view tempRoot) {
  const auto fail = [&](const std::string& why) {
    return base::Fail("cannot use the encryption key " + std::string(path) +
                      ": " + why);
  };
  if (auto ready = initialise(); !ready) return fail(ready.error().message);
  // Read before the folder is made, so a missing or oversized file leaves nothing to remove.
  auto bytes = readKeyFile(path);
  if (!bytes) return fail(bytes.error().message);
  auto home = makeHome(tempRoot);
  if (!home) return fail(home.error().message);
  auto one = importOne(*home, *bytes);
  // No recipient owns the folder yet, so this path has to remove it by hand.
  if (!one) {
    std::error_code ignored;
    std::filesystem::remove_all(*home, ignored);
    return fail(one.error().message);
  }
  return std::unique_ptr<Recipient>(std::make_unique<recipient>(
      *std::move(home), std::move(one->fingerprint), std::move(one->found)));
}

}  // namespace pgp
