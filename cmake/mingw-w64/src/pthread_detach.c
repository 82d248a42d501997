/* A corrected pthread_detach for the Windows build, which links every program with
 * -Wl,--wrap=pthread_detach (see the top-level CMakeLists.txt).
 *
 * winpthreads of mingw-w64 10 frees the record of a joinable thread in pthread_detach as soon as
 * the thread's function has returned, while the thread may still be on its way out: its
 * DLL_THREAD_DETACH callback then closes the record's event and resets its lock. By then
 * pthread_create may have given the record to a new thread, which then never starts. A
 * std::thread detached just after its function returned meets exactly this (under load, one
 * detached command thread in a few hundred).
 *
 * Here a detached thread is joined instead, by the system's thread pool, once its handle is
 * signalled: that is once its exit is complete, and only then is its record freed. Where no
 * wait can be registered, the original detach is used. */
#include <pthread.h>
#include <stdlib.h>
#include <windows.h>

int __real_pthread_detach(pthread_t thread);
int __wrap_pthread_detach(pthread_t thread);

struct join_later {
  pthread_t thread;
  HANDLE wait;
  /* The callback and the registration each drop one; the last one frees the rest. */
  volatile LONG holders;
};

static void drop(struct join_later* join) {
  if (InterlockedDecrement(&join->holders) == 0) {
    UnregisterWait(join->wait);
    free(join);
  }
}

static VOID CALLBACK join_ended(PVOID context, BOOLEAN timed_out) {
  struct join_later* join = (struct join_later*)context;
  (void)timed_out;
  pthread_join(join->thread, NULL);
  drop(join);
}

int __wrap_pthread_detach(pthread_t thread) {
  HANDLE handle = (HANDLE)pthread_gethandle(thread);
  struct join_later* join = NULL;
  if (handle == NULL || handle == INVALID_HANDLE_VALUE) return __real_pthread_detach(thread);
  join = (struct join_later*)calloc(1, sizeof *join);
  if (join == NULL) return __real_pthread_detach(thread);
  join->thread = thread;
  join->holders = 2;
  if (!RegisterWaitForSingleObject(&join->wait, handle, join_ended, join, INFINITE,
                                   WT_EXECUTEONLYONCE)) {
    free(join);
    return __real_pthread_detach(thread);
  }
  drop(join);
  return 0;
}
