// Linux implementation of the shared file type: open(2) with O_CLOEXEC, pread/pwrite, ftruncate,
// fsync. Linux never refuses a second handle or a delete of an open file, which is the sharing
// the Windows build asks for with its three share flags.
#include "kest_platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "../nul_check.hpp"

namespace kest_platform {

namespace {

// The Native handle holds the descriptor number, with -1 marking a closed File.
int fd_of(File::Native handle) {
  return static_cast<int>(handle);
}

}  // namespace

// Any error from ::close is ignored; resetting to -1 makes a second close do nothing.
void File::close() noexcept {
  if (handle_ != -1) {
    ::close(fd_of(handle_));
    handle_ = -1;
  }
}

// Maps options to open(2) flags. For example, read plus write gives O_RDWR, and append alone gives
// O_WRONLY|O_APPEND. create_new takes precedence over create and adds O_EXCL, so an existing file
// fails with EEXIST, i.e. AlreadyExists. O_CLOEXEC keeps the descriptor out of spawned programs.
std::expected<File, IoError> File::open(const std::filesystem::path& path, const OpenOptions& o) {
  if (auto refused = detail::refuse_nul(path)) return std::unexpected(*refused);
  int flags = O_CLOEXEC;
  // Appending counts as writing when the access mode is chosen.
  const bool writes = o.write || o.append;
  if (o.read && writes) {
    flags |= O_RDWR;
  } else if (writes) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (o.append) flags |= O_APPEND;
  if (o.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (o.create) {
    flags |= O_CREAT;
  }
  if (o.truncate) flags |= O_TRUNC;
  if (o.no_follow) flags |= O_NOFOLLOW;
  // A pipe would block the open until its other end appears; O_NONBLOCK lets it through to the
  // type check below (it changes nothing for a regular file, and is cleared again).
  if (o.regular_only) flags |= O_NONBLOCK;
  // The mode matters only when the file is created, and the process umask still narrows it.
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(o.mode));
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  // Wrapping the descriptor at once makes each early return below close it.
  File file(fd);
  if (o.regular_only) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    // A folder is reported as EISDIR, i.e. IsADirectory; pipes, devices and sockets fail as
    // InvalidInput.
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_os(EISDIR));
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
    }
    // Clearing O_NONBLOCK again makes later reads and writes block as usual.
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  return file;
}

std::expected<std::size_t, IoError> File::read_at(std::span<std::uint8_t> buf,
                                                  std::uint64_t offset) const {
  // A larger offset would turn negative in the off_t cast, so it is refused with EINVAL.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::from_os(EINVAL));
  }
  // pread may return fewer bytes than asked and 0 at or past the end, and it leaves the file
  // position alone; read_exact_at loops over it.
  const ssize_t n = ::pread(fd_of(handle_), buf.data(), buf.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, IoError> File::write_at(std::span<const std::uint8_t> buf,
                                                   std::uint64_t offset) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::from_os(EINVAL));
  }
  const ssize_t n = ::pwrite(fd_of(handle_), buf.data(), buf.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

// Writes at the current position, or at the end under O_APPEND. It loops over short writes and
// retries EINTR. A write of zero bytes would loop forever, so it fails as WriteZero.
std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> buf) const {
  while (!buf.empty()) {
    const ssize_t n = ::write(fd_of(handle_), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0)
      return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Advances the file position. EINTR comes back as an Interrupted error, which read_file retries.
std::expected<std::size_t, IoError> File::read(std::span<std::uint8_t> buf) const {
  const ssize_t n = ::read(fd_of(handle_), buf.data(), buf.size());
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

std::expected<void, IoError> File::seek(std::uint64_t offset) const {
  if (::lseek(fd_of(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

// The length is st_size from fstat, taken from the open descriptor rather than the path.
std::expected<std::uint64_t, IoError> File::length() const {
  struct stat st {};
  if (::fstat(fd_of(handle_), &st) != 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

// ftruncate cuts the file, or extends it with zero bytes, to exactly len.
std::expected<void, IoError> File::set_length(std::uint64_t len) const {
  if (::ftruncate(fd_of(handle_), static_cast<off_t>(len)) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> File::sync_all() const {
  if (::fsync(fd_of(handle_)) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// fdatasync flushes the data and only the metadata needed to read it back, such as the size, not
// the timestamps.
std::expected<void, IoError> File::sync_data() const {
  if (::fdatasync(fd_of(handle_)) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

// Only starts writeback of the range and neither waits nor makes it durable; failures are ignored.
// A len of 0 means from offset to the end of the file.
void File::start_writeback(std::uint64_t offset, std::uint64_t len) const noexcept {
  (void)::sync_file_range(fd_of(handle_), static_cast<off_t>(offset), static_cast<off_t>(len),
                          SYNC_FILE_RANGE_WRITE);
}

std::expected<File, IoError> File::duplicate() const {
  // The new descriptor shares the file position and status flags with this one, gets
  // close-on-exec, and is the lowest free number.
  const int fd = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

// Syncing the folder itself makes entries created or renamed in it durable.
std::expected<void, IoError> sync_folder(const std::filesystem::path& dir) {
  if (auto refused = detail::refuse_nul(dir)) return std::unexpected(*refused);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  const int synced = ::fsync(fd);
  // errno is saved before close, which could overwrite it.
  const int error = errno;
  ::close(fd);
  // A file system that cannot sync a folder says EINVAL: its renames are as durable as it makes
  // them, and refusing would leave no install possible there.
  if (synced != 0 && error != EINVAL) return std::unexpected(IoError::from_os(error));
  return {};
}

}  // namespace kest_platform
