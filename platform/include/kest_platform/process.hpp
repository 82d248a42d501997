#pragma once
// Child processes and threads: starting a program with arguments, extra environment variables,
// a working folder and redirected standard streams, waiting for its exit code; starting a
// program without waiting for it; and a thread with an exact stack size.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kest_platform/file.hpp"
#include "kest_platform/io_error.hpp"

namespace kest_platform {

// The system's file viewer, started with a folder as its one argument.
extern const char* const FILE_VIEWER;

// Where one standard stream of a child goes.
struct Stdio {
  enum class Kind { Inherit, Null, File };
  Kind kind = Kind::Inherit;
  const kest_platform::File* file = nullptr;  // for Kind::File; the child gets a duplicate

  static Stdio inherit() { return {}; }
  static Stdio null() { return {Kind::Null, nullptr}; }
  static Stdio to(const kest_platform::File& f) { return {Kind::File, &f}; }
};

struct SpawnOptions {
  std::filesystem::path program;  // a path; a bare name only with search_path
  std::vector<std::string> args;  // the arguments after the program's name, each kept whole
  // Added to the inherited environment; a name that is already set takes the new value.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::filesystem::path> working_dir;  // the parent's when none
  Stdio in, out, err;
  bool search_path = false;  // resolve a bare program name through PATH
};

// A started child. Waiting gives its exit code (a signed 32-bit status), or none when it did not
// exit by itself (killed by a signal on Linux; Windows always has a code). A child that is never
// waited for is reaped in the background when its handle goes away; dropping the handle never ends
// the process.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  bool valid() const noexcept { return pid_ > 0; }
  std::int64_t id() const noexcept { return pid_; }
  // Blocks until the child ends. A second wait fails.
  std::expected<std::optional<std::int32_t>, IoError> wait();

 private:
  friend std::expected<Child, IoError> spawn(const SpawnOptions& options);
  explicit Child(std::int64_t pid) noexcept : pid_(pid) {}
  void release() noexcept;
  std::int64_t pid_ = 0;
  std::uintptr_t handle_ = 0;  // the process handle, where the system gives one
};

// Starts the program. A failure to prepare a stream or to start the program is the error; a
// failed start leaves no process behind.
std::expected<Child, IoError> spawn(const SpawnOptions& options);

// Starts a program by name (resolved through PATH) with the given arguments, inheriting the
// environment and the standard streams, and lets it run on its own: nothing waits for it.
std::expected<void, IoError> start_detached_process(const std::string& program,
                                                    const std::vector<std::string>& args);

// The program's own command-line arguments as UTF-8 texts, its name first. Linux gives them as
// they came; Windows reads the command line the system keeps in UTF-16, so that a name outside
// the code page arrives whole (main's `argv` would hold it in the code page).
std::vector<std::string> program_arguments(int argc, char** argv);

// A thread started with exactly the given stack size (rounded up to the page size where the
// system demands it). Must be joined or detached before it is destroyed.
class StackThread {
 public:
  StackThread() = default;
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  StackThread(StackThread&& other) noexcept;
  StackThread& operator=(StackThread&& other) noexcept;
  ~StackThread();

  static std::expected<StackThread, IoError> start(std::size_t stack_size,
                                                   std::function<void()> body);
  bool joinable() const noexcept { return started_; }
  void join();
  void detach();

 private:
  std::uint64_t handle_ = 0;
  bool started_ = false;
};

// Names the calling thread as debuggers and system tools show it (cut to the system's limit,
// 15 bytes here). Best effort: a name the system refuses leaves the thread as it was.
void set_current_thread_name(const std::string& name);

}  // namespace kest_platform
