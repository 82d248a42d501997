#pragma once
// Per-user folders and the few folder operations the launcher needs beyond std::filesystem:
// the roaming application-data folder, folders readable only by their owner, a file removal
// that never removes a folder, a rename that replaces a file others may be reading, what a path
// names without following a link there, and a folder listing that reports each entry's size and
// last-write time without opening the entries.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kest_platform/io_error.hpp"

namespace kest_platform {

// Texts are UTF-8 and paths are the system's own: these two are the one way between them, so that
// a non-ASCII folder or file name comes back unchanged on every system (on Windows a path built
// from a narrow string would take each byte for a character).
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

// The current user's roaming application-data folder: $XDG_DATA_HOME when it is set and
// absolute, else $HOME/.local/share; "." when neither can be had. Looked up on every call.
std::filesystem::path roaming_app_data_dir();

// Creates the folder and every missing ancestor; each folder created here is accessible to its
// owner only (0700). Folders that already exist are left as they are.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir);

// Removes a file (or a link), never a folder: a folder gives IsADirectory.
std::expected<void, IoError> remove_file(const std::filesystem::path& path);

// Renames `from` to `to` in one step, replacing a file at `to`: anyone opening `to` finds the
// old file or the new one, never neither. A link at `from` is moved itself, not followed. Other
// handles open on the replaced file (ours all share deletion) do not make it fail: they keep
// reading the old file (on a Windows system whose rename cannot replace an open file, the rename
// waits a short while for them to close).
std::expected<void, IoError> rename_replacing(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// What a path names itself: a link at its last component is not followed.
enum class EntryKind {
  Missing,  // nothing there (nor, when a folder on the way is missing or a file, anywhere)
  Folder,
  File,  // a regular file
  // A symbolic link; on Windows also a junction, and any other reparse point that stands for
  // another path. (Reparse points that keep a file's data elsewhere, as a cloud placeholder
  // does, are the folder or file they hold.)
  Link,
  Other,  // a device, a pipe, a socket
};
std::expected<EntryKind, IoError> entry_kind(const std::filesystem::path& path);

struct DirEntry {
  std::filesystem::path name;      // the entry's name alone
  std::uint64_t len = 0;           // size as the system reports it for the entry itself
  std::int64_t modified_unix = 0;  // last-write time in whole seconds (floor) since 1970 UTC
};

// The entries of a folder (without "." and ".."), in the order the system gives them. The data
// of each entry is that of the entry itself (a link is not followed); no entry is opened. An
// entry whose data cannot be read is left out. Fails only when the folder cannot be opened.
std::expected<std::vector<DirEntry>, IoError> list_dir(const std::filesystem::path& dir);

}  // namespace kest_platform
