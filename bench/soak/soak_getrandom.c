// Preloaded into the server by soak.py: getrandom(2) serves a known stream so
// that the soak can tell each challenge's digits. Unlike the tests' stream
// (which repeats every 256 bytes, so ids repeat within a few challenges),
// byte i is the top byte of SplitMix64(i), which does not repeat in any run.
// Each call appends "<offset> <length>\n" to the file FAKE_GETRANDOM_LOG.
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/types.h>
#include <unistd.h>

static atomic_ullong streamOffset;

static unsigned char streamByte(uint64_t i) {
  uint64_t z = i * 0x9E3779B97F4A7C15ull + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (unsigned char)((z ^ (z >> 31)) >> 56);
}

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  (void)flags;
  const unsigned long long offset = atomic_fetch_add(&streamOffset, length);
  unsigned char* out = buffer;
  for (size_t i = 0; i < length; ++i) out[i] = streamByte(offset + i);
  const char* path = getenv("FAKE_GETRANDOM_LOG");
  if (path == NULL) return (ssize_t)length;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return (ssize_t)length;
  char line[64];
  const int n = snprintf(line, sizeof line, "%llu %zu\n", offset, length);
  // One write per line with O_APPEND: lines of concurrent calls never mix.
  if (n > 0 && write(fd, line, (size_t)n) < 0) {
  }
  close(fd);
  return (ssize_t)length;
}
