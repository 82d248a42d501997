// Windows system codes (GetLastError) and their texts (FormatMessageW).
#include "../os_error.hpp"

#include <windows.h>

#include <cstring>
#include <system_error>

#include "wide.hpp"

namespace kest_platform {

// Takes the kind from the C runtime code and the text from the generic category; no system code is
// kept.
IoError IoError::from_errno(int code) {
  return IoError(detail::kind_of_errno(code), std::nullopt, std::generic_category().message(code));
}

namespace detail {

// Two passes: the first call, given no buffer, returns the number of UTF-16 units needed, and the
// second fills a string of exactly that size.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The same two-pass sizing in the other direction, counting UTF-8 bytes.
std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// Several codes share one kind, so a missing file and a missing folder on the path both give
// NotFound; any unlisted code gives Other.
IoKind kind_of_os_code(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return IoKind::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return IoKind::PermissionDenied;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return IoKind::AlreadyExists;
    case ERROR_HANDLE_EOF:
      return IoKind::UnexpectedEof;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return IoKind::InvalidInput;
    case ERROR_OPERATION_ABORTED:
      return IoKind::Interrupted;
    case 336:
      return IoKind::IsADirectory;  // ERROR_DIRECTORY_NOT_SUPPORTED
    default:
      return IoKind::Other;
  }
}

std::string os_code_text(int code) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer itself, and it is freed with LocalFree below; n is the number
  // of wide characters written, or 0 on failure.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) text.pop_back();
  // System texts end with a line break, which the loop above trims; a code with no text, or a text
  // that is all white space, gets this fixed text.
  if (text.empty()) text = "Unknown error";
  return text;
}

int last_os_code() {
  return static_cast<int>(::GetLastError());
}

}  // namespace detail

}  // namespace kest_platform
