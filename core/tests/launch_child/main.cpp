// A stand-in game for the launch tests: reports what it was started with, then ends as told by
// LAUNCH_CHILD_END: a decimal exit code, or "signal" to kill itself with SIGKILL. With
// LAUNCH_CHILD_WAIT_FOR naming a file, it first keeps running until that file exists (at most
// two minutes, so that a failed test leaves no process behind for long).
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::printf("argc=%d\n", argc);
  for (int i = 1; i < argc; ++i) std::printf("arg[%d]=%s\n", i, argv[i]);
  char cwd[4096];
  std::printf("cwd=%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  const char* session = std::getenv("KEST_SESSION");
  std::printf("KEST_SESSION=%s\n", session != nullptr ? "set" : "unset");
  const char* filter = std::getenv("KEST_LOG");
  std::printf("KEST_LOG=%s\n", filter != nullptr ? filter : "(unset)");
  char c = 0;
  const ssize_t n = read(STDIN_FILENO, &c, 1);
  std::printf("stdin=%s\n", n == 0 ? "eof" : "data");
  std::fflush(stdout);
  std::fprintf(stderr, "to stderr\n");
  std::fflush(stderr);

  if (const char* wait_for = std::getenv("LAUNCH_CHILD_WAIT_FOR")) {
    struct stat st {};
    for (int i = 0; i < 6000 && stat(wait_for, &st) != 0; ++i) usleep(20000);
  }

  const char* end = std::getenv("LAUNCH_CHILD_END");
  if (end != nullptr && std::strcmp(end, "signal") == 0) {
    std::raise(SIGKILL);
  }
  return end != nullptr ? std::atoi(end) : 0;
}
