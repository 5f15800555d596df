// What encrypted delivery costs per form: one form's text part encrypted to
// a receiver's key (gpg runs once per form), beside composing the plain mail.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "back/pkg/contact/mail.h"
#include "platform/os/temp_dir.h"
#include "platform/pgp/pgp.h"

namespace {

// Both benchmarks start from this one form, so their times are for the same input.
contact::request sampleForm() {
  contact::request form;
  form.Name = "Ann Example";
  form.Email = "ann@example.org";
  form.Phone = "+1 555 0100";
  form.Company = "Acme";
  form.Message = std::string(1500, 'm');
  return form;
}

// A throwaway receiver key, made by gpg for this run.
std::string makeKey(const os::TempDir& dir) {
  const std::string home = dir.Path() + "/receiver";
  const std::string key = dir.Path() + "/receiver.asc";
  // The key gets a GNUPGHOME of its own, which keeps the user's keyring out of the run. The last
  // step stops the daemons gpg started for that home.
  const std::string commands =
      "mkdir -m 700 " + home + " && GNUPGHOME=" + home +
      " gpg --batch --pinentry-mode loopback --passphrase '' --quick-gen-key "
      "'Bench <bench@example.com>' future-default default never 2>/dev/null &&"
      " GNUPGHOME=" +
      home + " gpg --armor --export > " + key + " && GNUPGHOME=" + home +
      " gpgconf --kill all";
  // The steps are joined with &&, so the first one to fail ends the chain and an empty path is
  // returned.
  if (std::system(commands.c_str()) != 0) return {};
  return key;
}

void BM_EncryptTextPart(benchmark::State& state) {
  // Declared before the recipient, which is given its path, so the directory is destroyed after
  // it.
  os::TempDir dir("pgp_bench");
  const std::string key = makeKey(dir);
  auto recipient = pgp::LoadRecipient(key, dir.Path());
  if (!recipient) {
    state.SkipWithError(recipient.error().message.c_str());
    return;
  }
  // Built once outside the loop, so that only the encryption is timed.
  const std::string part = contact::textPart(sampleForm());
  for (auto _ : state) {
    auto sealed = (*recipient)->Encrypt(part);
    benchmark::DoNotOptimize(sealed);
  }
}
// Wall-clock time, because gpg works in a child process and its CPU time is not counted as this
// thread's.
BENCHMARK(BM_EncryptTextPart)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ComposePlainMail(benchmark::State& state) {
  contact::mail m;
  m.From = "form@example.com";
  m.To = "sales@example.com";
  m.Form = sampleForm();
  for (auto _ : state) {
    benchmark::DoNotOptimize(composeMail(contact::MailOptions{}, m, 0));
  }
}
BENCHMARK(BM_ComposePlainMail)->Unit(benchmark::kMicrosecond);

}  // namespace
