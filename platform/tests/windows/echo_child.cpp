// A child for the process tests: prints what it was given, one item per line in UTF-8 on
// standard output: its folder, three variables, what standard input held, whether the handle
// named by a "probe=" argument is open in it, then each argument; "to stderr" on standard error.
// Exits with the number in KEST_EXIT_CODE (0 without it).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string var(const wchar_t* name) {
  wchar_t value[512];
  const DWORD n = ::GetEnvironmentVariableW(name, value, 512);
  return n == 0 || n >= 512 ? std::string("-") : utf8(value);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t cwd[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, cwd);
  std::string out = "cwd=" + utf8(cwd) + "\n";
  out +=
      "env=" + var(L"KEST_PROC_A") + "|" + var(L"KEST_PROC_B") + "|" + var(L"KEST_PROC_C") + "\n";
  std::size_t in_bytes = 0;
  char buf[256];
  DWORD got = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
    in_bytes += got;
  }
  out += "in=" + std::to_string(in_bytes) + "\n";
  for (int i = 1; i < argc; ++i) {
    if (std::wcsncmp(argv[i], L"probe=", 6) == 0) {
      const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[i] + 6, nullptr, 10));
      DWORD flags = 0;
      const bool open = ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0;
      out += std::string("probe=") + (open ? "open" : "closed") + "\n";
    }
  }
  for (int i = 1; i < argc; ++i) out += "arg=" + utf8(argv[i]) + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()),
              &written, nullptr);
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "to stderr\n", 10, &written, nullptr);
  const std::string code = var(L"KEST_EXIT_CODE");
  return code == "-" ? 0 : std::atoi(code.c_str());
}
