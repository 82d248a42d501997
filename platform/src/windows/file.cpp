// Windows implementation of the shared file type: CreateFileW with all three share flags, so that
// other handles may read, write, rename and delete the file while it is open, and positioned
// ReadFile/WriteFile through an OVERLAPPED offset on a synchronous handle.
#include "kest_platform/file.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "../nul_check.hpp"
#include "kest_platform/try.hpp"
#include "reparse.hpp"

namespace kest_platform {

namespace {

HANDLE handle_of(File::Native native) {
  return reinterpret_cast<HANDLE>(native);
}

// ERROR_STOPPED_ON_SYMLINK, which this toolchain's headers lack: an open that reached a link it
// was not to follow.
constexpr int STOPPED_ON_LINK = 681;

// ReadFile and WriteFile take 32-bit lengths; one call moves at most this much.
constexpr std::size_t MAX_IO = std::size_t{1} << 30;

DWORD io_len(std::size_t len) {
  return static_cast<DWORD>(std::min(len, MAX_IO));
}

OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

void File::close() noexcept {
  if (handle_ != -1) {
    ::CloseHandle(handle_of(handle_));
    handle_ = -1;
  }
}

std::expected<File, IoError> File::open(const std::filesystem::path& path, const OpenOptions& o) {
  if (auto refused = detail::refuse_nul(path)) return std::unexpected(*refused);
  DWORD access = 0;
  if (o.read) access |= GENERIC_READ;
  if (o.append) {
    // Appending rights without the right to write at an offset: every write goes to the end.
    access |= FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;
    if (o.truncate) access |= GENERIC_WRITE;
  } else if (o.write) {
    access |= GENERIC_WRITE;
  }
  if (access == 0) access = GENERIC_READ;
  // Without following a link, the open reaches the link itself, which is refused below before
  // anything is cut: the truncation waits until then.
  const bool truncate_later = o.no_follow && o.truncate;
  const bool truncate = o.truncate && !truncate_later;
  DWORD disposition = OPEN_EXISTING;
  if (o.create_new) {
    disposition = CREATE_NEW;
  } else if (o.create) {
    disposition = truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
  } else if (truncate) {
    disposition = TRUNCATE_EXISTING;
  }
  constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (o.no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = ::CreateFileW(path.c_str(), access, SHARE, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A folder cannot be opened as a file: the system says access denied.
    if (o.regular_only && code == ERROR_ACCESS_DENIED) {
      const DWORD attrs = ::GetFileAttributesW(path.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::unexpected(IoError::from_errno(EISDIR));
      }
    }
    return std::unexpected(IoError::from_os(static_cast<int>(code)));
  }
  File file(reinterpret_cast<Native>(h));
  // A device name ("NUL", "CON", "COM1", in any folder) opens a character device, and a pipe's
  // path a pipe: only a disk file is a regular file. Opening either does not wait.
  if (o.regular_only && ::GetFileType(h) != FILE_TYPE_DISK) {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
  }
  if (o.no_follow) {
    const detail::Reparse reparse = detail::reparse_of(h);
    if (reparse == detail::Reparse::Link) {
      return std::unexpected(IoError::from_os(STOPPED_ON_LINK));
    }
    if (reparse == detail::Reparse::Data) {
      // A file whose data the reparse point keeps elsewhere is read through the system's own
      // handling: opened again as usual, and it must still be the same file.
      HANDLE again = ::CreateFileW(path.c_str(), access, SHARE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
      if (again == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
      File reopened(reinterpret_cast<Native>(again));
      BY_HANDLE_FILE_INFORMATION first{};
      BY_HANDLE_FILE_INFORMATION second{};
      if (!::GetFileInformationByHandle(h, &first) ||
          !::GetFileInformationByHandle(again, &second)) {
        return std::unexpected(IoError::last_os_error());
      }
      if (first.dwVolumeSerialNumber != second.dwVolumeSerialNumber ||
          first.nFileIndexHigh != second.nFileIndexHigh ||
          first.nFileIndexLow != second.nFileIndexLow) {
        return std::unexpected(IoError::from_os(STOPPED_ON_LINK));
      }
      file = std::move(reopened);
      h = again;
    }
  }
  if (truncate_later) {
    KEST_TRY(file.set_length(0));
  }
  return file;
}

std::expected<std::size_t, IoError> File::read_at(std::span<std::uint8_t> buf,
                                                  std::uint64_t offset) const {
  OVERLAPPED o = at(offset);
  DWORD n = 0;
  if (!::ReadFile(handle_of(handle_), buf.data(), io_len(buf.size()), &n, &o)) {
    // A read that starts at or past the end is the end of the file, not a failure.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(IoError::last_os_error());
  }
  return n;
}

std::expected<std::size_t, IoError> File::write_at(std::span<const std::uint8_t> buf,
                                                   std::uint64_t offset) const {
  OVERLAPPED o = at(offset);
  DWORD n = 0;
  if (!::WriteFile(handle_of(handle_), buf.data(), io_len(buf.size()), &n, &o)) {
    return std::unexpected(IoError::last_os_error());
  }
  return n;
}

std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> buf) const {
  while (!buf.empty()) {
    DWORD n = 0;
    if (!::WriteFile(handle_of(handle_), buf.data(), io_len(buf.size()), &n, nullptr)) {
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) {
      return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    }
    buf = buf.subspan(n);
  }
  return {};
}

std::expected<std::size_t, IoError> File::read(std::span<std::uint8_t> buf) const {
  DWORD n = 0;
  if (!::ReadFile(handle_of(handle_), buf.data(), io_len(buf.size()), &n, nullptr)) {
    if (::GetLastError() == ERROR_HANDLE_EOF || ::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return std::unexpected(IoError::last_os_error());
  }
  return n;
}

std::expected<void, IoError> File::seek(std::uint64_t offset) const {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handle_of(handle_), to, nullptr, FILE_BEGIN)) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<std::uint64_t, IoError> File::length() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle_of(handle_), &size)) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<void, IoError> File::set_length(std::uint64_t len) const {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(len);
  if (!::SetFileInformationByHandle(handle_of(handle_), FileEndOfFileInfo, &info, sizeof info)) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> File::sync_all() const {
  if (!::FlushFileBuffers(handle_of(handle_))) return std::unexpected(IoError::last_os_error());
  return {};
}

// Windows has no data-only flush in its documented interface; the full one is the sound
// equivalent.
std::expected<void, IoError> File::sync_data() const {
  return sync_all();
}

// Windows has no call that starts writeback of a range without waiting for it.
void File::start_writeback(std::uint64_t, std::uint64_t) const noexcept {}

std::expected<File, IoError> File::duplicate() const {
  HANDLE self = ::GetCurrentProcess();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(self, handle_of(handle_), self, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return std::unexpected(IoError::last_os_error());
  }
  return File(reinterpret_cast<Native>(copy));
}

std::expected<void, IoError> sync_folder(const std::filesystem::path& dir) {
  if (auto refused = detail::refuse_nul(dir)) return std::unexpected(*refused);
  // A folder opens only with backup semantics; flushing its handle commits the changes to its
  // entries (NTFS writes them to its journal, which the flush forces to the device). The write
  // right is what the flush asks of a handle.
  HANDLE h = ::CreateFileW(dir.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(IoError::last_os_error());
  // Backup semantics open a file as well: only a folder is synced here.
  BY_HANDLE_FILE_INFORMATION info{};
  const bool got = ::GetFileInformationByHandle(h, &info) != 0;
  if (!got || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    const DWORD code = got ? ERROR_DIRECTORY : ::GetLastError();
    ::CloseHandle(h);
    return std::unexpected(IoError::from_os(static_cast<int>(code)));
  }
  const bool flushed = ::FlushFileBuffers(h) != 0;
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  // A file system that cannot flush a folder (FAT) says so with ERROR_INVALID_FUNCTION: its
  // renames are as durable as it makes them, and refusing would leave no install possible there.
  if (!flushed && code != ERROR_INVALID_FUNCTION) {
    return std::unexpected(IoError::from_os(static_cast<int>(code)));
  }
  return {};
}

}  // namespace kest_platform
