// The processor's vector instruction sets, probed once for every unit that
// has a vector path, and a switch that turns them off so that tests and
// operators can run the portable paths on any machine.
#pragma once

namespace base {

// The instruction sets some unit has a path for. Each path gives the same
// results as the portable code; only the time differs.
enum class Isa : unsigned {
  Avx2 = 1,      // AVX2 with BMI1, BMI2, LZCNT and POPCNT
  Avx512bw = 2,  // AVX-512 F and BW
};

// True when this processor runs `isa` and it is not turned off. Off x86-64
// always false. The environment variable CONTACTD_CPU_FEATURES=none, read
// once at the first call, turns every set off for the process.
// Thread-safe; cheap enough for a call per picture.
bool CpuHas(Isa isa);

// Restricts what CpuHas reports to the sets it would report without this
// call and `allowed` holds (a bitwise or of Isa values; 0 turns every vector
// path off), and returns the previous restriction. For tests that run both
// paths in one process. Thread-safe, but a unit that is working while it
// changes may use either path for that piece of work.
unsigned AllowCpuForTest(unsigned allowed);

// Every Isa value or-ed: the restriction that leaves the processor's own.
inline constexpr unsigned AllIsas = 3;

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
