// Preloaded into the server by bench/load/http/cores: counts the calls of
// malloc, calloc, realloc and the aligned forms (operator new comes through
// malloc), and every 50 ms writes the count to the file named by
// ALLOC_COUNT_FILE, so that a run can read it before and after a load.
// glibc only: it forwards to glibc's own entry points.
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_ulong calls;

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_memalign(alignment, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  *out = __libc_memalign(alignment, n);
  return *out == NULL ? 12 /* ENOMEM */ : 0;
}

static void* writer(void* arg) {
  const int fd = *(const int*)arg;
  const struct timespec pause = {0, 50 * 1000 * 1000};
  for (;;) {
    char line[32];
    const int n = snprintf(line, sizeof line, "%020lu\n",
                           atomic_load_explicit(&calls, memory_order_relaxed));
    if (pwrite(fd, line, (size_t)n, 0) < 0) return NULL;
    nanosleep(&pause, NULL);
  }
}

__attribute__((constructor)) static void start(void) {
  const char* path = getenv("ALLOC_COUNT_FILE");
  if (path == NULL) return;
  static int fd;
  fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  pthread_t id;
  if (pthread_create(&id, NULL, writer, &fd) == 0) pthread_detach(id);
}
