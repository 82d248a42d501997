// Placed before the toolchain's own <bits/atomic_wait.h> on the Windows build's include path.
//
// Why: without a futex, libstdc++ 12's waiter pool checks the waited-on value and only then takes
// its mutex and sleeps on the condition variable with no time-out, while a notifier signals
// without that mutex. A notification that falls between the check and the sleep is lost and the
// waiter sleeps for ever; std::latch, std::counting_semaphore, atomic<T>::wait and the destructor
// of a std::stop_callback whose callback runs on another thread all hang now and then.
//
// The fix: the header lets a system supply its own "platform wait". This one is a small table of
// mutex and condition-variable pairs keyed by address that re-checks the value under the mutex
// before sleeping, while a notifier passes through the same mutex before it signals, so no
// notification can fall in between. Declaring it makes the toolchain's header use it everywhere
// (plain, timed and bare waits) instead of its faulty fallback.
#ifndef KEST_ATOMIC_WAIT_FIX_H
#define KEST_ATOMIC_WAIT_FIX_H 1

#pragma GCC system_header

#include <bits/c++config.h>

#if defined _GLIBCXX_HAS_GTHREADS && !defined _GLIBCXX_HAVE_LINUX_FUTEX
#include <bits/chrono.h>
#include <bits/std_mutex.h>

#define _GLIBCXX_HAVE_PLATFORM_WAIT 1
#define _GLIBCXX_HAVE_PLATFORM_TIMED_WAIT 1

// The visibility macro between the namespace and its brace confuses the formatter.
// clang-format off
namespace std _GLIBCXX_VISIBILITY(default) {
  namespace __detail {

  // The toolchain's header declares __platform_wait_t as this type when there is no futex.
  using __kest_wait_word = __UINT64_TYPE__;

  struct __kest_wait_slot {
    mutex _M_mtx;
    __condvar _M_cv;
  };

  inline __kest_wait_slot& __kest_slot_for(const void* __addr) noexcept {
    static __kest_wait_slot __slots[16];
    return __slots[(reinterpret_cast<__UINTPTR_TYPE__>(__addr) >> 3) % 16];
  }

  inline __kest_wait_word __kest_load(const __kest_wait_word* __addr) noexcept {
    return __atomic_load_n(__addr, __ATOMIC_SEQ_CST);
  }

  // Sleeps unless the value already differs from __old; may wake spuriously (callers loop).
  inline void __platform_wait(const __kest_wait_word* __addr, __kest_wait_word __old) noexcept {
    auto& __s = __kest_slot_for(__addr);
    lock_guard<mutex> __l(__s._M_mtx);
    if (__kest_load(__addr) == __old) __s._M_cv.wait(__s._M_mtx);
  }

  // Wakes every waiter of the slot (several addresses share one). Taking the mutex first means a
  // waiter that saw the old value is already asleep.
  inline void __platform_notify(const __kest_wait_word* __addr, bool) noexcept {
    auto& __s = __kest_slot_for(__addr);
    { lock_guard<mutex> __l(__s._M_mtx); }
    __s._M_cv.notify_all();
  }

  // As __platform_wait with a deadline; false when the deadline has passed.
  template <typename _Clock, typename _Dur>
  bool __platform_wait_until(const __kest_wait_word* __addr, __kest_wait_word __old,
                             const chrono::time_point<_Clock, _Dur>& __atime) noexcept {
    auto& __s = __kest_slot_for(__addr);
    lock_guard<mutex> __l(__s._M_mtx);
    if (__kest_load(__addr) != __old) return true;
    const auto __left = __atime - _Clock::now();
    if (__left <= __left.zero()) return false;
    // The condition variable's deadline is on the system clock.
    const auto __when = chrono::time_point_cast<chrono::nanoseconds>(
        chrono::system_clock::now() + chrono::ceil<chrono::nanoseconds>(__left));
    const auto __secs = chrono::time_point_cast<chrono::seconds>(__when);
    __gthread_time_t __ts = {static_cast<time_t>(__secs.time_since_epoch().count()),
                             static_cast<long>((__when - __secs).count())};
    __s._M_cv.wait_until(__s._M_mtx, __ts);
    return _Clock::now() < __atime;
  }

  }  // namespace __detail
}  // namespace std
// clang-format on

#include_next <bits/atomic_wait.h>

static_assert(__is_same(std::__detail::__platform_wait_t, std::__detail::__kest_wait_word),
              "the toolchain's wait word is not the type this fix was written for");
#else
#include_next <bits/atomic_wait.h>
#endif

#endif
