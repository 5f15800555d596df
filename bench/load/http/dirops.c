// The kernel's ceiling for the pictures' file calls: `threads` threads each
// create (O_CREAT | O_TRUNC, 0666), write 1,400 bytes to, close and unlink
// files in one folder (or, with "split", a folder each) for `seconds`
// seconds, as the server does once per challenge. Prints
// "RESULT files_per_s=<n> threads=<n>".
//
// usage: dirops <folder> <threads> <seconds> [split]
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static atomic_int stopping;
static atomic_long made;

struct worker {
  int folder;  // descriptor of the folder this thread works in
  int index;
};

static void* run(void* arg) {
  const struct worker* w = arg;
  char data[1400];
  memset(data, 'x', sizeof data);
  char name[64];
  long n = 0;
  while (!atomic_load_explicit(&stopping, memory_order_relaxed)) {
    snprintf(name, sizeof name, "T%02dN%015ld.png", w->index, n);
    const int fd =
        openat(w->folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      perror("dirops: openat");
      exit(1);
    }
    if (write(fd, data, sizeof data) != (ssize_t)sizeof data) {
      perror("dirops: write");
      exit(1);
    }
    close(fd);
    if (unlinkat(w->folder, name, 0) != 0) {
      perror("dirops: unlinkat");
      exit(1);
    }
    ++n;
  }
  atomic_fetch_add(&made, n);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: dirops <folder> <threads> <seconds> [split]\n");
    return 2;
  }
  const int threads = atoi(argv[2]);
  const double seconds = atof(argv[3]);
  const int split = argc > 4 && strcmp(argv[4], "split") == 0;
  if (threads < 1 || threads > 256 || seconds <= 0 || seconds > 600) {
    fprintf(stderr, "dirops: 1-256 threads for at most 600 s\n");
    return 2;
  }
  pthread_t ids[256];
  struct worker workers[256];
  for (int i = 0; i < threads; ++i) {
    char sub[PATH_MAX];
    snprintf(sub, sizeof sub, "%s/t%02d", argv[1], i);
    if (split && mkdir(sub, 0700) != 0) {
      perror("dirops: mkdir");
      return 1;
    }
    workers[i].folder = open(split ? sub : argv[1], O_RDONLY | O_DIRECTORY);
    workers[i].index = i;
    if (workers[i].folder < 0) {
      perror("dirops: open folder");
      return 1;
    }
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < threads; ++i)
    pthread_create(&ids[i], NULL, run, &workers[i]);
  struct timespec pause = {(time_t)seconds,
                           (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&pause, NULL);
  atomic_store(&stopping, 1);
  for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double elapsed = (double)(end.tv_sec - start.tv_sec) +
                         (double)(end.tv_nsec - start.tv_nsec) / 1e9;
  printf("RESULT files_per_s=%.0f threads=%d\n", (double)made / elapsed,
         threads);
  return 0;
}
