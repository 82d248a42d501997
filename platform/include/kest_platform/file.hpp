#pragma once
// The launcher's one file type. Every file is opened so that other handles may read, write and
// delete it at the same time (on Windows all three share flags; on Linux that is the default),
// and all data access is positioned: reads and writes name their offset and do not depend on a
// shared cursor, so several handles and threads can work on one file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "kest_platform/io_error.hpp"

namespace kest_platform {

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;      // every write goes to the end (logs)
  bool create = false;      // create when missing
  bool truncate = false;    // cut to zero length when opened
  bool create_new = false;  // fail when it exists (exclusive creation)
  unsigned mode = 0644;     // permission bits for a new file (ignored on Windows)
  bool no_follow = false;   // a link at the path's last component is refused, never followed
  // Anything but a regular file (a folder, a device, a pipe) is refused, without waiting on it:
  // a folder as IsADirectory, the rest as InvalidInput "not a regular file".
  bool regular_only = false;
};

class File {
 public:
  // The system's handle: a file descriptor here, a HANDLE on Windows; -1 when closed (the
  // invalid value of both).
  using Native = std::intptr_t;

  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  ~File();

  static std::expected<File, IoError> open(const std::filesystem::path& path,
                                           const OpenOptions& options);
  static std::expected<File, IoError> open_read(const std::filesystem::path& path);
  // Opens for writing only: no creation, no truncation.
  static std::expected<File, IoError> open_write(const std::filesystem::path& path);
  // Creates or truncates for writing.
  static std::expected<File, IoError> create(const std::filesystem::path& path);

  bool is_open() const noexcept { return handle_ != -1; }
  Native native() const noexcept { return handle_; }

  // One positioned read; 0 bytes means end of file. Interrupted reads are not retried.
  std::expected<std::size_t, IoError> read_at(std::span<std::uint8_t> buf,
                                              std::uint64_t offset) const;
  // One positioned write; may write fewer bytes than given.
  std::expected<std::size_t, IoError> write_at(std::span<const std::uint8_t> buf,
                                               std::uint64_t offset) const;
  // Writes the whole buffer at the file's end (append handles) or at its cursor.
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> buf) const;
  // Reads at the cursor (used only for whole-file and tail reads).
  std::expected<std::size_t, IoError> read(std::span<std::uint8_t> buf) const;
  std::expected<void, IoError> seek(std::uint64_t offset) const;

  std::expected<std::uint64_t, IoError> length() const;
  std::expected<void, IoError> set_length(std::uint64_t len) const;
  // Flushes data and metadata to the storage device.
  std::expected<void, IoError> sync_all() const;
  // Flushes the data to the storage device with only the metadata needed to read it back (its
  // length and where its blocks are, not its times): cheaper than sync_all for a file that grows
  // by writes and is synced again and again.
  std::expected<void, IoError> sync_data() const;
  // Asks the system to start writing the given range to the storage device now, without
  // waiting, so that a later sync_all has little left to do. Only a hint: failures are ignored.
  void start_writeback(std::uint64_t offset, std::uint64_t len) const noexcept;
  // A second, independent handle on the same open file (for a child's standard streams).
  std::expected<File, IoError> duplicate() const;

  void close() noexcept;

 private:
  explicit File(Native handle) noexcept : handle_(handle) {}
  Native handle_ = -1;
};

// Fills the whole buffer from the file at the given offset by positioned reads. A read that
// delivers 0 bytes (the file ends first) is an UnexpectedEof error with the text `eof_text`; a
// failed read is returned at once, without retrying (not even an interrupted one).
std::expected<void, IoError> read_exact_at(const File& file, std::span<std::uint8_t> buf,
                                           std::uint64_t offset,
                                           std::string_view eof_text = "short read");

// Flushes a folder's entries to the storage device: the files created, renamed or removed in it
// survive a power cut once this returns (a sync of a file covers its data, not its name).
std::expected<void, IoError> sync_folder(const std::filesystem::path& dir);

// Reads a whole file into memory, opened with the given options (reading, by default).
std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path,
                                                            const OpenOptions& options = {
                                                                .read = true});
// Creates or truncates the file and writes all of the bytes.
std::expected<void, IoError> write_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes);

}  // namespace kest_platform
