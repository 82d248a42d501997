// A stand-in game for the launch tests: reports what it was started with, then ends as told by
// LAUNCH_CHILD_END: a decimal exit code, "signal" to kill itself with SIGKILL (Linux only), or
// "crash" to write through a null pointer (Windows only: the system then ends the process with
// the access violation's code, 0xC0000005).
// With LAUNCH_CHILD_WAIT_FOR naming a file, it first keeps running until that file exists (at
// most two minutes, so that a failed test leaves no process behind for long).
// Arguments and the folder are printed as UTF-8 on both systems.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string current_dir() {
  wchar_t cwd[4096];
  return ::GetCurrentDirectoryW(4096, cwd) > 0 ? utf8(cwd) : "?";
}

bool stdin_at_eof() {
  char c = 0;
  DWORD n = 0;
  return !::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) || n == 0;
}

// An unhandled exception ends the process with its code, as a crash of a game does, without
// the system's crash dialogue or debugger.
LONG WINAPI end_with_the_exception(EXCEPTION_POINTERS*) {
  return EXCEPTION_EXECUTE_HANDLER;
}

void crash() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(end_with_the_exception);
  // A volatile store through a pointer read from a volatile: the compiler can neither drop the
  // store nor see that the pointer is null.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

}  // namespace
#else
#include <unistd.h>

namespace {

std::string current_dir() {
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?";
}

bool stdin_at_eof() {
  char c = 0;
  return read(STDIN_FILENO, &c, 1) == 0;
}

}  // namespace
#endif

namespace {

int run(const std::vector<std::string>& args) {
  std::printf("argc=%d\n", static_cast<int>(args.size()));
  for (std::size_t i = 1; i < args.size(); ++i) std::printf("arg[%zu]=%s\n", i, args[i].c_str());
  std::printf("cwd=%s\n", current_dir().c_str());
  const char* session = std::getenv("KEST_SESSION");
  std::printf("KEST_SESSION=%s\n", session != nullptr ? "set" : "unset");
  const char* filter = std::getenv("KEST_LOG");
  std::printf("KEST_LOG=%s\n", filter != nullptr ? filter : "(unset)");
  std::printf("stdin=%s\n", stdin_at_eof() ? "eof" : "data");
  std::fflush(stdout);
  std::fprintf(stderr, "to stderr\n");
  std::fflush(stderr);

  if (const char* wait_for = std::getenv("LAUNCH_CHILD_WAIT_FOR")) {
    for (int i = 0; i < 6000 && !std::filesystem::exists(wait_for); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  const char* end = std::getenv("LAUNCH_CHILD_END");
#ifdef _WIN32
  if (end != nullptr && std::strcmp(end, "crash") == 0) crash();
#else
  if (end != nullptr && std::strcmp(end, "signal") == 0) {
    std::raise(SIGKILL);
  }
#endif
  return end != nullptr ? std::atoi(end) : 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  // Lines end in "\n" on both systems: no text-mode translation.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(utf8(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) {
  return run(std::vector<std::string>(argv, argv + argc));
}
#endif
