// Linked into every program of the coverage build (scripts/coverage_redundant.sh).
// A program's coverage counts reach disk only when it exits, and many tests
// end their programs with SIGKILL (the crash tests, and the headless driver
// a test leaves running). So a thread writes the counts every quarter of a
// second: it forks, and the child, a still copy of the counts, writes them
// and leaves. The files add up what each writer brings, so writing the same
// counts again changes which lines were run by nothing.
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern void __gcov_dump(void);

// Set in the flushing thread only: a child forked by it writes and leaves,
// while a child forked by the program goes on and gets a flusher of its own.
static __thread int flushing;

static void* flush_loop(void* unused) {
  (void)unused;
  flushing = 1;
  const struct timespec period = {0, 250 * 1000 * 1000};
  for (;;) {
    nanosleep(&period, NULL);
    pid_t child = fork();
    if (child == 0) {
      // Let go at once of the program's files: a lock held through a shared
      // descriptor (flock) lasts until every copy is closed.
      closefrom(0);
      __gcov_dump();
      _exit(0);
    }
    if (child > 0) waitpid(child, NULL, 0);
  }
  return NULL;
}

static void start_flusher(void) {
  if (flushing) return;
  // The program's signals are for the program's threads, never this one.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  pthread_create(&thread, &attr, flush_loop, NULL);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, NULL);
}

__attribute__((constructor)) static void start_at_load(void) {
  pthread_atfork(NULL, NULL, start_flusher);
  start_flusher();
}
