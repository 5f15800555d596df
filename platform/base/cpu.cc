#include "platform/base/cpu.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace base {
namespace {

unsigned probe() {
  unsigned has = 0;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
      __builtin_cpu_supports("lzcnt"))
    has |= static_cast<unsigned>(Isa::Avx2);
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"))
    has |= static_cast<unsigned>(Isa::Avx512bw);
#endif
  return has;
}

unsigned fromEnvironment() {
  const char* v = std::getenv("CONTACTD_CPU_FEATURES");
  return v != nullptr && std::string_view(v) == "none" ? 0 : AllIsas;
}

// The sets the processor has less those the environment turns off.
// Function-local, so that a unit's static initialisers may ask too.
unsigned usable() {
  static const unsigned has = probe() & fromEnvironment();
  return has;
}

std::atomic<unsigned>& allowed() {
  static std::atomic<unsigned>& a = *new std::atomic<unsigned>(AllIsas);
  return a;
}

}  // namespace

bool CpuHas(Isa isa) {
  const auto bit = static_cast<unsigned>(isa);
  return (usable() & allowed().load(std::memory_order_relaxed) & bit) != 0;
}

unsigned AllowCpuForTest(unsigned restriction) {
  return allowed().exchange(restriction, std::memory_order_relaxed);
}

}  // namespace base
