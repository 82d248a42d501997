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
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "../busy_rename.hpp"
#include "../nul_check.hpp"
#include "reparse.hpp"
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

// FileRenameInfoEx, which this toolchain's headers declare only for later system versions.
constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The path in the system's own form (\??\C:\..., \??\UNC\server\...), which the rename
// request takes as it is, whatever the current folder.
std::wstring nt_path(const std::filesystem::path& path) {
  const DWORD need = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (need == 0) return {};
  std::wstring full(need, L'\0');
  const DWORD got = ::GetFullPathNameW(path.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return {};
  full.resize(got);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
    return L"\\??\\" + full.substr(4);
  }
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// The rename with POSIX semantics: it replaces a file that others hold open (with delete
// sharing), who keep the old one. Fails where the system or the volume lacks it.
DWORD posix_rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::wstring target = nt_path(to);
  if (target.empty()) return ERROR_INVALID_NAME;
  HANDLE h = ::CreateFileW(
      from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  const std::size_t name_bytes = target.size() * sizeof(wchar_t);
  std::vector<std::byte> buf(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, target.data(), name_bytes);
  const DWORD code =
      ::SetFileInformationByHandle(h, RENAME_INFO_EX, info, static_cast<DWORD>(buf.size()))
          ? ERROR_SUCCESS
          : ::GetLastError();
  ::CloseHandle(h);
  return code;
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
  if (auto refused = detail::refuse_nul(dir)) return std::unexpected(*refused);
  if (dir.empty()) return {};
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    const DWORD attrs = attributes(p);
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // A file in the way: the same failure as the other folder creations give here.
        return std::unexpected(IoError::from_errno(ENOTDIR));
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
  if (auto refused = detail::refuse_nul(path)) return std::unexpected(*refused);
  if (::DeleteFileW(path.c_str())) return {};
  const IoError error = IoError::last_os_error();
  const DWORD attrs = attributes(path);
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return std::unexpected(IoError::from_errno(EISDIR));
  }
  return std::unexpected(error);
}

std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  if (auto refused = detail::refuse_nul(from, to)) return std::unexpected(*refused);
  // The POSIX rename replaces a file others hold open with delete sharing; the classic one
  // refuses to replace a file while any handle is open on it, whatever that handle shares
  // (ERROR_ACCESS_DENIED), and both refuse while a handle without delete sharing is open
  // (ERROR_SHARING_VIOLATION). Where the POSIX rename is missing (older systems, FAT volumes,
  // wine), a reader of the old file therefore makes the rename wait until the reader closes it:
  // the handles on these files are held only for a read, so a short bounded wait is enough.
  // Any other failure, or the same one past the bound, is final; so is a folder at `to`, which
  // the rename refuses with the same code. A busy file is always tried once more, so that a
  // thread held up past the bound before its first answer still gets the reader's close.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  bool posix = true;
  for (int attempt = 0;; ++attempt) {
    DWORD code = posix ? posix_rename(from, to) : ERROR_NOT_SUPPORTED;
    if (code == ERROR_SUCCESS) return {};
    // Any failure but a busy file means the POSIX kind is not to be had here.
    if (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION) {
      posix = false;
      code = ::MoveFileExW(from.c_str(), to.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                 ? ERROR_SUCCESS
                 : ::GetLastError();
      if (code == ERROR_SUCCESS) return {};
    }
    const DWORD target = attributes(to);
    const bool busy = (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) &&
                      target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (!busy || (attempt > 0 && std::chrono::steady_clock::now() >= deadline)) {
      return std::unexpected(IoError::from_os(static_cast<int>(code)));
    }
    detail::busy_rename_seen();
    // A reader holds the file for microseconds at a time: the first attempts follow each other
    // at once so as to fall between two of its reads; then the waits are longer.
    if (attempt < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

std::expected<EntryKind, IoError> entry_kind(const std::filesystem::path& path) {
  if (auto refused = detail::refuse_nul(path)) return std::unexpected(*refused);
  const DWORD attrs = attributes(path);
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return EntryKind::Missing;
    return std::unexpected(IoError::from_os(static_cast<int>(code)));
  }
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // The attributes do not tell a link from a placeholder; the reparse point's tag does. A
    // handle that cannot say (wine marks a link to a folder by its attribute alone, and opens
    // its target even when asked for the link) leaves it a link.
    HANDLE h = ::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return EntryKind::Link;
    const detail::Reparse reparse = detail::reparse_of(h);
    ::CloseHandle(h);
    if (reparse != detail::Reparse::Data) return EntryKind::Link;
  }
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::Folder : EntryKind::File;
}

std::expected<std::vector<DirEntry>, IoError> list_dir(const std::filesystem::path& dir) {
  if (auto refused = detail::refuse_nul(dir)) return std::unexpected(*refused);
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
