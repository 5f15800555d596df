// For black-box tests only, preloaded into the server: getrandom(2) serves
// a fixed byte stream instead of the system's, so that a test can tell the
// digits of the challenges the server draws, with nothing in the server
// itself to reveal them.
//
// Byte i of the stream, counted over every call in the process, is
// (167 * i + 13) mod 256: every value once in each 256 bytes, so the
// server's rejection of high bytes gets exercised. Such a stream repeats
// ids within a few challenges; with FAKE_GETRANDOM_STREAM=splitmix64 (the
// soak's and the benchmarks' long runs) byte i is instead the top byte of
// SplitMix64(i), which does not repeat in any run. When FAKE_GETRANDOM_LOG
// names a file, each call appends "<offset> <length>\n" to it before it
// returns.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_ullong streamOffset;

static unsigned char splitMixByte(uint64_t i) {
  uint64_t z = i * 0x9E3779B97F4A7C15ull + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (unsigned char)((z ^ (z >> 31)) >> 56);
}

static int useSplitMix(void) {
  const char* name = getenv("FAKE_GETRANDOM_STREAM");
  return name != NULL && strcmp(name, "splitmix64") == 0;
}

static void logCall(unsigned long long offset, size_t length) {
  const char* path = getenv("FAKE_GETRANDOM_LOG");
  if (path == NULL) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char line[64];
  const int n = snprintf(line, sizeof line, "%llu %zu\n", offset, length);
  // One write per line with O_APPEND: lines of concurrent calls never mix.
  if (n > 0 && write(fd, line, (size_t)n) < 0) {
  }
  close(fd);
}

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  (void)flags;
  const unsigned long long offset = atomic_fetch_add(&streamOffset, length);
  unsigned char* out = buffer;
  const int splitMix = useSplitMix();
  for (size_t i = 0; i < length; ++i) {
    out[i] = splitMix ? splitMixByte(offset + i)
                      : (unsigned char)((offset + i) * 167u + 13u);
  }
  logCall(offset, length);
  return (ssize_t)length;
}
