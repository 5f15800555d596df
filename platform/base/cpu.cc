/*
 * Masks the sets the processor reports with those the environment permits and caches the result
 * for CpuHas. The test restriction is a separate atomic, so changing it needs no new probe.
 */
#include "platform/base/cpu.h"

#include <cstdlib>
#include <string_view>

namespace base {
namespace {

unsigned processorSets() {
  unsigned has = 0;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // One missing extension withholds the whole Avx2 bit, since that bit promises all five.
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

}  // namespace

// Racing first calls each probe and store the same value.
unsigned cpu_internal::probe() {
  const unsigned has = processorSets() & fromEnvironment();
  // A result of 0 also ends probing, because it differs from the unprobed marker.
  usable.store(has, std::memory_order_relaxed);
  return has;
}

unsigned AllowCpuForTest(unsigned restriction) {
  return cpu_internal::allowed.exchange(restriction, std::memory_order_relaxed);
}

}  // namespace base
