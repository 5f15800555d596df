/*
 * Tests key loading and encryption against the real gpg program. The suite set-up generates keys
 * in a receiver's key ring and exports them to files, which the tests pass to LoadRecipient; the
 * receiver's ring holds the secret keys, so it can decrypt what was sealed. Everything lives under
 * one TempDir shared by the tests, including the key rings that LoadRecipient makes, so tests can
 * look there for leftovers.
 */
#include "platform/pgp/pgp.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os/temp_dir.h"

namespace pgp {
namespace {

// Runs `command` with the receiver's own key ring (GNUPGHOME) and returns its
// standard output; a failing command fails the test.
std::string run(const std::string& home, const std::string& command) {
  // The line goes through the shell, so `command` must bring its own quoting. The variable is set
  // for the first program in it only.
  const std::string line = "GNUPGHOME=" + home + " " + command + " 2>/dev/null";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, p))
    out.append(buffer, n);
  // EXPECT and not ASSERT: ASSERT returns without a value, which a function returning a string
  // cannot do.
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

void write(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the file is complete before gpg
  // or LoadRecipient opens it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Keys made once for the suite by the real gpg, in a throwaway key ring that
// plays the receiver: a good one, one that expired, one that can only sign.
class PgpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new os::TempDir("pgp_test");
    home = dir->Path() + "/receiver";
    std::filesystem::create_directory(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    const std::string gen =
        "gpg --batch --pinentry-mode loopback --passphrase '' ";
    run(home, gen +
                  "--quick-gen-key 'Good <good@example.com>' future-default "
                  "default never");
    // Made as if on 1 January 2020 with a life of one day, so it has expired by any present clock.
    run(home, gen +
                  "--faked-system-time 20200101T000000 --quick-gen-key "
                  "'Old <old@example.com>' future-default default 1d");
    run(home, gen +
                  "--quick-gen-key 'Signer <sign@example.com>' ed25519 sign "
                  "never");
    for (const char* who : {"good", "old", "sign"}) {
      write(keyPath(who), run(home, std::string("gpg --armor --export ") + who +
                                        "@example.com"));
    }
    write(keyPath("two"), keyFile("good") + keyFile("sign"));
    write(keyPath("text"), "not a key\n");
  }
  static void TearDownTestSuite() {
    // gpg leaves an agent running for this home folder; it is stopped before the folder is deleted
    // under it.
    run(home, "gpgconf --kill all");
    delete dir;
  }

  static std::string keyPath(const std::string& who) {
    return dir->Path() + "/" + who + ".asc";
  }
  static std::string keyFile(const std::string& who) {
    std::ifstream in(keyPath(who), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A pointer, so that the folder is made in the set-up and removed in the tear-down, not during
  // static initialisation and exit.
  static inline os::TempDir* dir = nullptr;
  static inline std::string home;
};

TEST_F(PgpTest, TheReceiverDecryptsExactlyWhatWasEncrypted) {
  auto r = LoadRecipient(keyPath("good"), dir->Path());
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)->Fingerprint().size(), 40u);
  // Line ends of CR LF, a UTF-8 letter, a control byte and 0xff, which is never valid UTF-8: any
  // conversion as text would change the result.
  const std::string plain = "name: Zoë\r\nsecret token 7fe1\r\n\x01\xff";
  auto sealed = (*r)->Encrypt(plain);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
  EXPECT_EQ(sealed->rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);
  EXPECT_EQ(sealed->find("7fe1"), std::string::npos);
  write(dir->Path() + "/sealed.asc", *sealed);
  EXPECT_EQ(run(home, "gpg --batch --decrypt " + dir->Path() + "/sealed.asc"),
            plain);
}

TEST_F(PgpTest, KeysThatCannotEncryptNowAreRefusedWithTheirReason) {
  const struct {
    const char* name;
    std::string path;
    const char* reason;
  } cases[] = {
      {"expired", keyPath("old"), "the key has expired"},
      {"sign only", keyPath("sign"), "no subkey that can encrypt"},
      {"two keys", keyPath("two"), "more than one key"},
      {"not a key", keyPath("text"), "no OpenPGP key"},
      {"missing", dir->Path() + "/none.asc", "No such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = LoadRecipient(c.path, dir->Path());
    ASSERT_FALSE(r.has_value());
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this prefix.
    EXPECT_EQ(r.error().message.rfind(
                  "cannot use the encryption key " + c.path + ": ", 0),
              0u)
        << r.error().message;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos)
        << r.error().message;
  }
  // Nothing is left of the refused keys' key rings.
  for (const auto& e : std::filesystem::directory_iterator(dir->Path()))
    EXPECT_EQ(e.path().filename().string().rfind("contactd-gpg-", 0),
              std::string::npos);
}

TEST_F(PgpTest, TheKeyRingGoesWithTheRecipient) {
  std::string ring;
  {
    auto r = LoadRecipient(keyPath("good"), dir->Path());
    ASSERT_TRUE(r.has_value());
    for (const auto& e : std::filesystem::directory_iterator(dir->Path())) {
      if (e.path().filename().string().rfind("contactd-gpg-", 0) == 0)
        ring = e.path();
    }
    // Without this, a ring that was never found would pass the last check, since an empty path
    // does not exist either.
    ASSERT_FALSE(ring.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(ring));
}

}  // namespace
}  // namespace pgp
