// Linux folders: the XDG data folder stands for the roaming application-data folder; listing
// uses readdir + fstatat without following links, which is what a Windows folder enumeration
// reports for each entry.
#include "kest_platform/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "../nul_check.hpp"

namespace kest_platform {

namespace {

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

// Linux paths are bytes: UTF-8 texts pass through unchanged.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::filesystem::path roaming_app_data_dir() {
  const std::string_view data_home = env("XDG_DATA_HOME");
  if (!data_home.empty() && data_home.front() == '/') return std::filesystem::path(data_home);
  const std::string_view home = env("HOME");
  if (!home.empty()) return std::filesystem::path(home) / ".local" / "share";
  return ".";
}

std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir) {
  if (auto refused = detail::refuse_nul(dir)) return std::unexpected(*refused);
  if (dir.empty()) return {};
  // Walk down from the first missing ancestor so that each folder we create gets mode 0700
  // directly from mkdir, never a wider mode for a moment.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_os(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(IoError::last_os_error());
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  return {};
}

std::expected<void, IoError> remove_file(const std::filesystem::path& path) {
  if (auto refused = detail::refuse_nul(path)) return std::unexpected(*refused);
  if (::unlink(path.c_str()) != 0) {
    // Linux reports EISDIR for a folder (POSIX allows EPERM); both mean "this is a folder".
    if (errno == EPERM) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return std::unexpected(IoError::from_os(EISDIR));
      }
      errno = EPERM;
    }
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                              const std::filesystem::path& to) {
  if (auto refused = detail::refuse_nul(from, to)) return std::unexpected(*refused);
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

std::expected<EntryKind, IoError> entry_kind(const std::filesystem::path& path) {
  if (auto refused = detail::refuse_nul(path)) return std::unexpected(*refused);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
    return std::unexpected(IoError::last_os_error());
  }
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

std::expected<std::vector<DirEntry>, IoError> list_dir(const std::filesystem::path& dir) {
  if (auto refused = detail::refuse_nul(dir)) return std::unexpected(*refused);
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return std::unexpected(IoError::last_os_error());
  const int fd = ::dirfd(handle);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) break;  // end, or an entry the system failed to deliver
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(DirEntry{
        .name = std::filesystem::path(name),
        .len = static_cast<std::uint64_t>(st.st_size),
        .modified_unix = static_cast<std::int64_t>(st.st_mtim.tv_sec),
    });
  }
  ::closedir(handle);
  return out;
}

}  // namespace kest_platform
