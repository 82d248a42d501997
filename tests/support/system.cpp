/*
 * Answers the system-specific questions that tests ask about their own process: open handles on a
 * file, failure texts, an unencodable file name, the current thread's stack and name, and how to
 * make fifos and folder links. Each function has a Windows and a Linux body chosen at compile
 * time. On Linux they read /proc or use pthread and POSIX calls. On Windows, optional kernel32
 * exports are looked up at run time, so the program still loads where they are missing.
 */
#include "support/system.hpp"

#include <system_error>

#include "kest_platform/io_error.hpp"
#include "kest_platform/paths.hpp"

#ifdef _WIN32
#include <windows.h>

#include <chrono>
#include <thread>
#else
#include <pthread.h>
#include <sys/stat.h>
#endif

namespace kest_test {

std::size_t handles_on(const std::filesystem::path& file) {
#ifdef _WIN32
  // An open that shares nothing fails while any other handle is open on the file.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return 0;
  }
  // Any other failure, such as a missing file or denied access, counts as no handle.
  return ::GetLastError() == ERROR_SHARING_VIOLATION ? 1 : 0;
#else
  std::error_code ec;
  // Canonical, so that a relative path or one through links matches the absolute paths that /proc
  // shows for each descriptor.
  const auto target = std::filesystem::weakly_canonical(file, ec);
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(e.path(), link_ec) == target && !link_ec) ++n;
  }
  return n;
#endif
}

std::string not_found_text() {
  // Windows asks the platform layer for the system's own, localized text of the code; the Linux
  // text is fixed.
  return ON_WINDOWS ? kest_platform::IoError::from_os(2).message()
                    : "No such file or directory (os error 2)";
}

std::string write_over_a_folder_text() {
  return ON_WINDOWS ? kest_platform::IoError::from_os(5).message() : "Is a directory (os error 21)";
}

std::filesystem::path name_without_unicode_form() {
  if constexpr (ON_WINDOWS) {
    return std::filesystem::path(
        std::wstring{L'b', L'a', L'd', static_cast<wchar_t>(0xD800), L'n', L'a', L'm', L'e'});
  } else {
    return std::filesystem::path(std::string("bad\xFFname"));
  }
}

std::size_t current_thread_stack_size() {
#ifdef _WIN32
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  ::GetCurrentThreadStackLimits(&low, &high);
  // The limits give the reserved range, so the size is their difference.
  return static_cast<std::size_t>(high - low);
#else
  std::size_t size = 0;
  pthread_attr_t attr;
  // If the attributes cannot be read, the size stays 0.
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }
  return size;
#endif
}

std::string current_thread_name() {
#ifdef _WIN32
  // GetThreadDescription exists from Windows 10 1607 on.
  using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto get = reinterpret_cast<Get>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  PWSTR name = nullptr;
  // Looked up at run time so the program loads without it; a missing function, a failed call or no
  // name gives an empty text.
  if (get == nullptr || FAILED(get(::GetCurrentThread(), &name)) || name == nullptr) return {};
  const std::u8string text = std::filesystem::path(name).u8string();
  ::LocalFree(name);
  return std::string(text.begin(), text.end());
#else
  char buffer[32] = {};
  // Linux thread names are limited to 16 bytes with the terminator, so 32 bytes always holds one.
  if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
#endif
}

bool make_fifo(const std::filesystem::path& path) {
#ifdef _WIN32
  (void)path;
  return false;
#else
  return ::mkfifo(path.c_str(), 0600) == 0;
#endif
}

bool make_folder_link(const std::filesystem::path& target, const std::filesystem::path& link) {
#ifdef _WIN32
  // Wine's own export, missing on Windows: the host path of a path of its drives.
  using ToHost = char* (*)(LPCWSTR);
  const auto to_host = reinterpret_cast<ToHost>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // Outside wine the native call is used; the unprivileged flag lets it succeed without elevation
  // where the system allows that.
  if (to_host == nullptr) {
    return ::CreateSymbolicLinkW(
               link.c_str(), target.c_str(),
               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
  }
  const auto host = [&](const std::filesystem::path& path) {
    char* text = to_host(path.c_str());
    std::string out = text == nullptr ? std::string() : std::string(text);
    ::HeapFree(::GetProcessHeap(), 0, text);
    return out;
  };
  const std::string from = host(target);
  const std::string to = host(link);
  // A path with no host form cannot be linked, so nothing is started.
  if (from.empty() || to.empty()) return false;
  // Wine starts a host program when asked to start one, but gives no handle that tells its end:
  // the link is waited for instead.
  std::wstring command = L"ln -s \"" + kest_platform::path_from_utf8(from).wstring() + L"\" \"" +
                         kest_platform::path_from_utf8(to).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
    return false;
  }
  // Both handles are closed at once; the link's appearance is what is awaited.
  if (process.hThread != nullptr) ::CloseHandle(process.hThread);
  if (process.hProcess != nullptr) ::CloseHandle(process.hProcess);
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  // Polls every 10 ms and gives up after a minute, reporting no link.
  while (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
#else
  std::error_code ec;
  // Elsewhere the standard call makes the link directly; any error means false.
  std::filesystem::create_directory_symlink(target, link, ec);
  return !ec;
#endif
}

}  // namespace kest_test
