/*
 * Compares CpuHas with the compiler's own processor query under several restrictions, and checks
 * that a scoped restriction is undone. Expected values are computed at run time, so the tests pass
 * on machines with or without the vector sets and with the environment switch on.
 */
#include "platform/base/cpu.h"

#include <cstdlib>
#include <string_view>

#include <gtest/gtest.h>

namespace base {
namespace {

bool portableRun() {
  const char* v = std::getenv("CONTACTD_CPU_FEATURES");
  return v != nullptr && std::string_view(v) == "none";
}

// What the processor itself says, asked directly.
bool processorHas(Isa isa) {
#if defined(__x86_64__) || defined(__i386__)
  switch (isa) {
    case Isa::Avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    case Isa::Avx512bw:
      return __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
  }
#endif
  (void)isa;
  return false;
}

TEST(CpuTest, ReportsTheProcessorUnlessTurnedOff) {
  struct Case {
    const char* name;
    unsigned allowed;
    bool avx2, avx512;  // whether the processor's answer shows through
  };
  const Case cases[] = {
      {"all", AllIsas, true, true},
      {"none", 0, false, false},
      {"avx2 only", static_cast<unsigned>(Isa::Avx2), true, false},
      {"avx-512 only", static_cast<unsigned>(Isa::Avx512bw), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row only, so the next row starts from the unrestricted state.
    ScopedCpu cpu(c.allowed);
    const bool env = !portableRun();
    EXPECT_EQ(CpuHas(Isa::Avx2), c.avx2 && env && processorHas(Isa::Avx2));
    EXPECT_EQ(CpuHas(Isa::Avx512bw),
              c.avx512 && env && processorHas(Isa::Avx512bw));
  }
}

TEST(CpuTest, ScopedRestrictionPutsTheOldOneBack) {
  // May be false on this machine, so the last check compares with it and not with true.
  const bool before = CpuHas(Isa::Avx2);
  {
    // The inner block ends this object's life before the final check.
    ScopedCpu off(0);
    EXPECT_FALSE(CpuHas(Isa::Avx2));
  }
  EXPECT_EQ(CpuHas(Isa::Avx2), before);
}

}  // namespace
}  // namespace base
