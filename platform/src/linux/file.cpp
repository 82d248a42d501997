// Linux implementation of the shared file type: open(2) with O_CLOEXEC, pread/pwrite, ftruncate,
// fsync. Linux never refuses a second handle or a delete of an open file, which is the sharing
// the Windows build asks for with its three share flags.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "kest_platform/file.hpp"

namespace kest_platform {

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() { close(); }

void File::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::expected<File, IoError> File::open(const std::filesystem::path& path,
                                        const OpenOptions& o) {
  int flags = O_CLOEXEC;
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
  const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(o.mode));
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  File file(fd);
  if (o.regular_only) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last_os_error());
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_os(EISDIR));
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(IoError::custom(IoKind::InvalidInput, "not a regular file"));
    }
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
      return std::unexpected(IoError::last_os_error());
    }
  }
  return file;
}

std::expected<File, IoError> File::open_read(const std::filesystem::path& path) {
  return open(path, {.read = true});
}

std::expected<File, IoError> File::open_write(const std::filesystem::path& path) {
  return open(path, {.write = true});
}

std::expected<File, IoError> File::create(const std::filesystem::path& path) {
  return open(path, {.write = true, .create = true, .truncate = true});
}

std::expected<std::size_t, IoError> File::read_at(std::span<std::uint8_t> buf,
                                                  std::uint64_t offset) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::from_os(EINVAL));
  }
  const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

std::expected<std::size_t, IoError> File::write_at(std::span<const std::uint8_t> buf,
                                                   std::uint64_t offset) const {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::from_os(EINVAL));
  }
  const ssize_t n = ::pwrite(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

std::expected<void, IoError> File::write_all(std::span<const std::uint8_t> buf) const {
  while (!buf.empty()) {
    const ssize_t n = ::write(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) return std::unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::size_t, IoError> File::read(std::span<std::uint8_t> buf) const {
  const ssize_t n = ::read(fd_, buf.data(), buf.size());
  if (n < 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::size_t>(n);
}

std::expected<void, IoError> File::seek(std::uint64_t offset) const {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<std::uint64_t, IoError> File::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::last_os_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, IoError> File::set_length(std::uint64_t len) const {
  if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

std::expected<void, IoError> File::sync_all() const {
  if (::fsync(fd_) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

void File::start_writeback(std::uint64_t offset, std::uint64_t len) const noexcept {
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len),
                          SYNC_FILE_RANGE_WRITE);
}

std::expected<File, IoError> File::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return File(fd);
}

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return std::unexpected(file.error());
  auto len = file->length();
  if (!len) return std::unexpected(len.error());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(*len));
  std::uint8_t chunk[65536];
  for (;;) {
    auto n = file->read(chunk);
    if (!n) {
      if (n.error().kind() == IoKind::Interrupted) continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    out.insert(out.end(), chunk, chunk + *n);
  }
  return out;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes) {
  auto file = File::create(path);
  if (!file) return std::unexpected(file.error());
  return file->write_all(bytes);
}

}  // namespace kest_platform
