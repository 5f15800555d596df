// The processor's vector instruction sets, probed once for every unit that
// has a vector path, and a switch that turns them off so that tests and
// operators can run the portable paths on any machine.
#pragma once

#include <atomic>

namespace base {

// The instruction sets some unit has a path for. Each path gives the same
// results as the portable code; only the time differs.
enum class Isa : unsigned {
  Avx2 = 1,      // AVX2 with BMI1, BMI2, LZCNT and POPCNT
  Avx512bw = 2,  // AVX-512 F and BW
};

// Every Isa value or-ed: the restriction that leaves the processor's own.
inline constexpr unsigned AllIsas = 3;
static_assert(AllIsas == (static_cast<unsigned>(Isa::Avx2) |
                          static_cast<unsigned>(Isa::Avx512bw)));

namespace cpu_internal {
// The sets the processor has less those the environment turns off, or
// unprobed before the first probe; and the restriction of AllowCpuForTest.
inline constexpr unsigned unprobed = 1u << 31;
inline constinit std::atomic<unsigned> usable{unprobed};
inline constinit std::atomic<unsigned> allowed{AllIsas};
unsigned probe();
}  // namespace cpu_internal

// True when this processor runs `isa` and it is not turned off. Off x86-64
// always false. The environment variable CONTACTD_CPU_FEATURES=none, read
// once at the first call, turns every set off for the process.
// Thread-safe; two relaxed loads after the first call, cheap enough for the
// inner loops that ask.
inline bool CpuHas(Isa isa) {
  unsigned has = cpu_internal::usable.load(std::memory_order_relaxed);
  if (has == cpu_internal::unprobed) has = cpu_internal::probe();
  return (has & cpu_internal::allowed.load(std::memory_order_relaxed) &
          static_cast<unsigned>(isa)) != 0;
}

// Restricts what CpuHas reports to the sets it would report without this
// call and `allowed` holds (a bitwise or of Isa values; 0 turns every vector
// path off), and returns the previous restriction. For tests that run both
// paths in one process. Thread-safe, but a unit that is working while it
// changes may use either path for that piece of work.
unsigned AllowCpuForTest(unsigned allowed);

// Sets the restriction for the life of a test scope and puts the old one
// back at its end.
class ScopedCpu {
 public:
  explicit ScopedCpu(unsigned allowed) : previous(AllowCpuForTest(allowed)) {}
  ~ScopedCpu() { AllowCpuForTest(previous); }
  ScopedCpu(const ScopedCpu&) = delete;
  ScopedCpu& operator=(const ScopedCpu&) = delete;

 private:
  unsigned previous;
};

}  // namespace base
