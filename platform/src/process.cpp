// The parts of the process module that are the same on every system.
#include "kest_platform/process.hpp"

#include "kest_platform/fatal.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/try.hpp"

namespace kest_platform {

std::expected<void, IoError> start_detached_process(const std::string& program,
                                                    const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = path_from_utf8(program);
  options.args = args;
  options.search_path = true;
  // Dropping the handle lets the child run on by itself.
  KEST_TRY(spawn(options));
  return {};
}

StackThread::StackThread(StackThread&& other) noexcept
    : handle_(other.handle_), started_(other.started_) {
  other.started_ = false;
}

StackThread& StackThread::operator=(StackThread&& other) noexcept {
  if (this != &other) {
    KEST_CHECK(!started_,
               "StackThread: assigned over a thread that was neither joined nor detached");
    handle_ = other.handle_;
    started_ = other.started_;
    other.started_ = false;
  }
  return *this;
}

StackThread::~StackThread() {
  KEST_CHECK(!started_, "StackThread: destroyed while neither joined nor detached");
}

}  // namespace kest_platform
