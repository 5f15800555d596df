// For black-box tests only, preloaded into the server: while the file named
// by FAIL_THREADS_FILE exists, pthread_create fails with EAGAIN, as it does
// when a service reaches its task limit (ulimit -u, systemd's TasksMax),
// which a test cannot set for a root process.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

typedef int (*createFunction)(pthread_t*, const pthread_attr_t*,
                              void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                   void* (*start)(void*), void* arg) {
  static createFunction real;
  // Through an object pointer: ISO C has no cast from it to a function.
  if (real == NULL) *(void**)(&real) = dlsym(RTLD_NEXT, "pthread_create");
  const char* flag = getenv("FAIL_THREADS_FILE");
  if (flag != NULL && access(flag, F_OK) == 0) return EAGAIN;
  return real(thread, attr, start, arg);
}
