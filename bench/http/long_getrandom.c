// For bench/http/slowmail.py only, preloaded into the server: getrandom(2)
// serves a known byte stream that does not repeat for 2^64 bytes (byte i is
// the low byte of splitmix64(i)), so that hundreds of challenges drawn from
// it are all different and their digits can be replayed. Each call appends
// "<offset> <length>\n" to the file FAKE_GETRANDOM_LOG names.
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
  uint64_t z = i + 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return (unsigned char)(z ^ (z >> 31));
}

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  (void)flags;
  const unsigned long long offset = atomic_fetch_add(&streamOffset, length);
  unsigned char* out = buffer;
  for (size_t i = 0; i < length; ++i) out[i] = streamByte(offset + i);
  const char* path = getenv("FAKE_GETRANDOM_LOG");
  if (path != NULL) {
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char line[64];
      const int n = snprintf(line, sizeof line, "%llu %zu\n", offset, length);
      if (n > 0 && write(fd, line, (size_t)n) < 0) {
      }
      close(fd);
    }
  }
  return (ssize_t)length;
}
