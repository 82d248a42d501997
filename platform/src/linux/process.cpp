// Linux processes with posix_spawn: the program path is made absolute before the child changes
// folder (as CreateProcess resolves it against the parent's folder), standard streams are set
// with dup2 file actions from duplicates made in the parent, and children nobody waits for are
// reaped by a small detached thread so that they do not linger as zombies.
#include "kest_platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <thread>

#include "../nul_check.hpp"
#include "kest_platform/try.hpp"

// The process environment, copied by build_env for each child.
extern char** environ;

namespace kest_platform {

const char* const FILE_VIEWER = "xdg-open";

namespace {

// The detached thread blocks in waitpid until the child ends, retrying EINTR, so the exit status
// is collected and no zombie remains. std::thread can throw, which release catches.
void reap_in_background(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// The inherited environment with the extra variables set (replacing same-named entries).
std::vector<std::string> build_env(const std::vector<std::pair<std::string, std::string>>& extra) {
  // For example, with PATH=/bin and HOME=/h inherited and extra {PATH, /x}, the result is HOME=/h,
  // PATH=/x. An entry without '=' counts as its whole text as the name.
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) {
      if (k == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [k, v] : extra) {
    // A later pair of the same name wins, as with repeated assignments.
    std::erase_if(out, [&k](const std::string& s) {
      // The '=' check keeps k "A" from matching "AB=1". With extra {A,1},{A,2}, the second pass
      // erases A=1 before pushing A=2.
      return s.size() > k.size() && s.compare(0, k.size(), k) == 0 && s[k.size()] == '=';
    });
    out.push_back(k + "=" + v);
  }
  return out;
}

// The pointers point into the strings' own buffers and stay valid only while strings lives
// unchanged. The final null ends the list, as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// When init fails, ready stays false, so the destructor skips destroy.
struct FileActions {
  posix_spawn_file_actions_t actions{};
  bool ready = false;
  FileActions() { ready = ::posix_spawn_file_actions_init(&actions) == 0; }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() {
    if (ready) ::posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

// pid_ 0 means no child is owned, so the source releases nothing.
Child::Child(Child&& other) noexcept : pid_(other.pid_) {
  other.pid_ = 0;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    other.pid_ = 0;
  }
  return *this;
}

Child::~Child() {
  release();
}

// A child never waited for goes to the background reaper. pid_ is cleared even when no thread
// could be made.
void Child::release() noexcept {
  if (pid_ > 0) {
    try {
      reap_in_background(static_cast<pid_t>(pid_));
    } catch (...) {
      // No thread could be had: the child stays a zombie until this process ends.
    }
    pid_ = 0;
  }
}

// Returns the exit code for a normal exit and an empty value for a child ended by a signal.
// Clearing pid_ afterwards makes the destructor skip the reaper and a second wait fail with
// ECHILD.
std::expected<std::optional<std::int32_t>, IoError> Child::wait() {
  if (pid_ <= 0) return std::unexpected(IoError::from_os(ECHILD));
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(static_cast<pid_t>(pid_), &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(IoError::last_os_error());
  pid_ = 0;
  if (WIFEXITED(status)) return std::optional<std::int32_t>(WEXITSTATUS(status));
  return std::optional<std::int32_t>();
}

std::expected<Child, IoError> spawn(const SpawnOptions& options) {
  if (auto refused = detail::refuse_nul_in(options)) return std::unexpected(*refused);
  FileActions fa;
  if (!fa.ready) return std::unexpected(IoError::last_os_error());

  // The child's streams are duplicates made here; each duplication can fail on its own.
  File dup_in, dup_out, dup_err;
  // Null opens /dev/null in the child with read or write flags. For File, a duplicate is made here
  // and kept in dup_in, dup_out or dup_err until spawn returns, because adddup2 records only the
  // descriptor number. The duplicate is close-on-exec, so the child keeps only the dup2 copy.
  const auto add_stream = [&fa](const Stdio& stdio, int target, int null_flags,
                                File& dup) -> std::expected<void, IoError> {
    int rc = 0;
    switch (stdio.kind) {
      case Stdio::Kind::Inherit:
        return {};
      case Stdio::Kind::Null:
        rc = ::posix_spawn_file_actions_addopen(&fa.actions, target, "/dev/null", null_flags, 0);
        break;
      case Stdio::Kind::File: {
        if (stdio.file == nullptr) return std::unexpected(IoError::from_os(EBADF));
        dup = KEST_TRY(stdio.file->duplicate());
        rc =
            ::posix_spawn_file_actions_adddup2(&fa.actions, static_cast<int>(dup.native()), target);
        break;
      }
    }
    // The file-action functions return an error number instead of setting errno.
    if (rc != 0) return std::unexpected(IoError::from_os(rc));
    return {};
  };
  KEST_TRY(add_stream(options.in, STDIN_FILENO, O_RDONLY, dup_in));
  KEST_TRY(add_stream(options.out, STDOUT_FILENO, O_WRONLY, dup_out));
  KEST_TRY(add_stream(options.err, STDERR_FILENO, O_WRONLY, dup_err));

  std::filesystem::path program = options.program;
  // PATH is searched only when asked and the program has no folder part. For example, "git" goes
  // to posix_spawnp, while "bin/tool" goes to posix_spawn.
  const bool by_name = options.search_path && !program.has_parent_path();
  if (options.working_dir) {
    // The chdir action runs before exec, so a relative path is first resolved against the parent's
    // folder. For example, bin/tool run from /home/u becomes /home/u/bin/tool.
    if (!by_name && program.is_relative()) {
      std::error_code ec;
      program = std::filesystem::absolute(program, ec);
      if (ec) return std::unexpected(IoError::from_error_code(ec));
    }
    const int rc =
        ::posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir->c_str());
    if (rc != 0) return std::unexpected(IoError::from_os(rc));
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(options.args.size() + 1);
  // argv[0] is the program exactly as given, not the absolute path.
  argv_strings.push_back(options.program.string());
  for (const auto& a : options.args) argv_strings.push_back(a);
  auto argv = pointers(argv_strings);
  std::vector<std::string> env_strings = build_env(options.env);
  auto envp = pointers(env_strings);

  pid_t pid = 0;
  const int rc =
      by_name
          ? ::posix_spawnp(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), envp.data())
          : ::posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), envp.data());
  // posix_spawn returns an error number rather than setting errno.
  if (rc != 0) return std::unexpected(IoError::from_os(rc));
  return Child(pid);
}

// Copies every argument as given, argv[0] included.
std::vector<std::string> program_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// --- StackThread ---

namespace {

void* thread_main(void* arg) {
  // Taking ownership frees the boxed function once the body returns.
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

std::expected<StackThread, IoError> StackThread::start(std::size_t stack_size,
                                                       std::function<void()> body) {
  pthread_attr_t attr;
  if (const int rc = ::pthread_attr_init(&attr); rc != 0)
    return std::unexpected(IoError::from_os(rc));
  const long page = ::sysconf(_SC_PAGESIZE);
  // 4096 is used only when sysconf reports no page size.
  const std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const auto min_stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  std::size_t size = stack_size < min_stack ? min_stack : stack_size;
  // The size is raised to PTHREAD_STACK_MIN, then rounded up to whole pages. For example, 100000
  // with 4096-byte pages gives (100000+4095)/4096 = 25 pages, i.e. 102400.
  size = (size + page_size - 1) / page_size * page_size;
  if (const int rc = ::pthread_attr_setstacksize(&attr, size); rc != 0) {
    ::pthread_attr_destroy(&attr);
    return std::unexpected(IoError::from_os(rc));
  }
  auto boxed = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread{};
  const int rc = ::pthread_create(&thread, &attr, thread_main, boxed.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(IoError::from_os(rc));
  // Released only after pthread_create succeeded; on failure the unique_ptr still frees the
  // function.
  boxed.release();  // owned by the new thread now
  StackThread out;
  out.handle_ = static_cast<std::uint64_t>(thread);
  out.started_ = true;
  return out;
}

// Waits for the thread to end. Clearing started_ makes a later join or detach do nothing.
void StackThread::join() {
  if (!started_) return;
  ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
  started_ = false;
}

// Any error from pthread_setname_np is ignored.
void set_current_thread_name(const std::string& name) {
  // Linux takes at most 15 bytes and the terminating zero.
  const std::string cut = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// Clearing started_ makes a later join or detach do nothing.
void StackThread::detach() {
  if (!started_) return;
  ::pthread_detach(static_cast<pthread_t>(handle_));
  started_ = false;
}

}  // namespace kest_platform
