#pragma once
// Makes a release from a folder, laid out as the launcher's CDN bucket expects:
//
//   latest.json                                  {"build": ..., "manifest": ...}
//   builds/{build}/manifest.json                 the build's manifest
//   builds/{build}/game.kesp                     the pack: every file of the folder, by path
//   builds/{build}/windows-x86_64/{exec}.zst     the game executable, zstd-compressed
//
// Entries are stored uncompressed (the launcher extracts "assets/" and "cef/windows-x86_64/"
// straight from the pack) and sorted by path. A build is written into a staging folder and
// renamed into place whole, and "latest.json" is replaced last, so a client never sees half a
// build; earlier builds stay published beside it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kespack/manifest.hpp"
#include "kest_publish/pack_layout.hpp"

namespace kest_publish {

struct ReleaseOptions {
  std::filesystem::path input;   // the folder whose files become the pack's entries
  std::filesystem::path output;  // the bucket's root folder (created when missing)
  std::string build;             // the build's name: letters, digits, ".", "_", "-"
  // The game executable, shipped under the platform key "windows-x86_64"; none for a pack-only
  // build.
  std::optional<std::filesystem::path> binary;
  // The executable's file name in the install folder; empty means the binary's own file name.
  std::string exec;
  // The manifest's creation time; none means now.
  std::optional<std::uint64_t> created_unix;
};

struct Release {
  kespack::manifest::Manifest manifest;
  std::string manifest_key;  // the manifest's object name under the root
};

// The folder's regular files as stored entries, sorted by path ("/"-separated, relative to the
// folder). A file name the pack cannot hold (not UTF-8, a backslash, too long) or anything that
// is neither a folder nor a regular file is refused, naming the path.
std::expected<std::vector<PackItem>, std::string> read_folder(const std::filesystem::path& input);

// Publishes one build and points "latest.json" at it. Refuses a build name that is already
// published, and names that are not one plain path component.
std::expected<Release, std::string> publish(const ReleaseOptions& options);

}  // namespace kest_publish
