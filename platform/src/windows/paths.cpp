// Windows folders: the roaming folder is the known folder FOLDERID_RoamingAppData; listing uses
// FindFirstFileExW, which reports each entry's size and last-write time without opening it.
#include "kest_platform/paths.hpp"

// <windows.h> comes first.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <cerrno>

#include "wide.hpp"

namespace kest_platform {

namespace {

// FILETIME counts 100 ns steps since 1601; whole seconds since 1970, rounded down.
std::int64_t unix_seconds(const FILETIME& t) {
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  const std::int64_t since_1970 = ticks - 116444736000000000LL;
  const std::int64_t per_second = 10000000LL;
  std::int64_t seconds = since_1970 / per_second;
  if (since_1970 % per_second < 0) --seconds;
  return seconds;
}

DWORD attributes(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str());
}

}  // namespace

// Converted by the system, which never fails: invalid UTF-8, and in the other direction a lone
// UTF-16 surrogate, become U+FFFD (the standard library's conversion would throw instead).
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(detail::widen(text));
}

std::string utf8_of(const std::filesystem::path& path) {
  return detail::narrow(path.native());
}

std::filesystem::path roaming_app_data_dir() {
  PWSTR folder = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  std::filesystem::path out = ".";
  if (SUCCEEDED(hr) && folder != nullptr) out = std::filesystem::path(folder);
  ::CoTaskMemFree(folder);  // also when the lookup failed; null is allowed
  return out;
}

// Folders created under the user's own profile are private to the user through the ACL they
// inherit; nothing is narrowed here.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    const DWORD attrs = attributes(p);
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::unexpected(IoError::from_os(ERROR_DIRECTORY));
      }
      break;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      return std::unexpected(IoError::from_os(static_cast<int>(error)));
    }
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!::CreateDirectoryW(it->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (::DeleteFileW(path.c_str())) return {};
  const IoError error = IoError::last_os_error();
  const DWORD attrs = attributes(path);
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return std::unexpected(IoError::from_errno(EISDIR));
  }
  return std::unexpected(error);
}

std::expected<std::vector<DirEntry>, IoError> list_dir(const std::filesystem::path& dir) {
  const std::filesystem::path pattern = dir / L"*";
  WIN32_FIND_DATAW data{};
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> out;
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A folder without entries (not even "." and "..", as a drive's root) finds nothing.
    const DWORD attrs = attributes(dir);
    if (code == ERROR_FILE_NOT_FOUND && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return out;
    }
    return std::unexpected(IoError::from_os(static_cast<int>(code)));
  }
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    out.push_back(DirEntry{
        .name = std::filesystem::path(name),
        .len = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
        .modified_unix = unix_seconds(data.ftLastWriteTime),
    });
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return out;
}

}  // namespace kest_platform
