#include "back/pkg/guard/defences.h"

#include "back/pkg/conf/conf.h"
#include "captchaengine/random.h"

namespace guard {
namespace {

Defences fromConfiguration(const conf::Config& c) {
  Defences d;
  d.MinFillTime = c.ContactMinFillTime;
  d.HoneypotField = c.ContactHoneypotField;
  d.TrapLooksSent = c.ContactTrapAnswer == "200";
  d.WorkBits = c.CaptchaPowBits;
  d.WorkKey = c.CaptchaPowKey;
  if (d.WorkKey.empty()) {
    const auto derived =
        captchaengine::deriveSeed(captchaengine::workKeyPurpose, "", {});
    d.WorkKey.assign(derived.begin(), derived.end());
  }
  return d;
}

}  // namespace

const Defences& Configured() {
  static const Defences& d = *new Defences(fromConfiguration(conf::Conf));
  return d;
}

std::string_view Label(Refusal reason) {
  switch (reason) {
    case Refusal::Early:
      return "early";
    case Refusal::Honeypot:
      return "honeypot";
    case Refusal::Work:
      return "work";
  }
  return "other";
}

Work WorkOf(const Defences& d, std::string_view id) {
  if (d.WorkBits <= 0) return {};
  return WorkFor(d.WorkKey, d.WorkBits, id);
}

std::optional<Refusal> CheckWork(const Defences& d, std::string_view id,
                                 std::string_view solution) {
  if (d.WorkBits <= 0 || Solves(WorkOf(d, id), solution)) return std::nullopt;
  return Refusal::Work;
}

std::optional<Refusal> CheckTraps(const Defences& d, os::Duration age,
                                  std::string_view honeypot) {
  if (!d.HoneypotField.empty() && !honeypot.empty()) return Refusal::Honeypot;
  if (age < d.MinFillTime) return Refusal::Early;
  return std::nullopt;
}

}  // namespace guard
