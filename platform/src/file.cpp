// The parts of the file type that are the same on every system: moving a handle, the shorthand
// opens, exact positioned reads and the whole-file helpers.
#include "kest_platform/file.hpp"

#include <string>

#include "kest_platform/try.hpp"

namespace kest_platform {

// The source is left with -1, the closed marker, so its destructor's close does nothing.
File::File(File&& other) noexcept : handle_(other.handle_) {
  other.handle_ = -1;
}

// The self-check keeps a self-move from closing the very handle it would keep; closing first keeps
// our old handle from leaking.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

File::~File() {
  close();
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

// Each read starts at offset + filled, so a short read resumes where the last one ended. A
// zero-byte read before buf is full means the file ended early, reported as UnexpectedEof with
// eof_text. Any read error ends the loop through KEST_TRY. An empty buf succeeds without reading.
std::expected<void, IoError> read_exact_at(const File& file, std::span<std::uint8_t> buf,
                                           std::uint64_t offset, std::string_view eof_text) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    const std::size_t n = KEST_TRY(file.read_at(buf.subspan(filled), offset + filled));
    if (n == 0)
      return std::unexpected(IoError::custom(IoKind::UnexpectedEof, std::string(eof_text)));
    filled += n;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path,
                                                            const OpenOptions& options) {
  File file = KEST_TRY(File::open(path, options));
  const std::uint64_t len = KEST_TRY(file.length());
  std::vector<std::uint8_t> out;
  // The length only sizes the reservation: the loop reads until a zero-byte read, so a file that
  // changes size meanwhile is still read to its end.
  out.reserve(static_cast<std::size_t>(len));
  std::uint8_t chunk[65536];
  for (;;) {
    auto n = file.read(chunk);
    if (!n) {
      // An interrupted read moved no data, so it is simply tried again.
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
  // create truncates an existing file, so the result holds exactly bytes.
  File file = KEST_TRY(File::create(path));
  return file.write_all(bytes);
}

}  // namespace kest_platform
