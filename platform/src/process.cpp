// The parts of the process module that are the same on every system.
#include "kest_platform/process.hpp"

#include <cstdio>
#include <cstdlib>

namespace kest_platform {

StackThread::StackThread(StackThread&& other) noexcept
    : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    if (started_) {
      std::fputs("StackThread: assigned over a thread that was neither joined nor detached\n",
                 stderr);
      std::abort();
    }
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

StackThread::~StackThread() {
  if (started_) {
    std::fputs("StackThread: destroyed while neither joined nor detached\n", stderr);
    std::abort();
  }
}

}  // namespace kest_platform
