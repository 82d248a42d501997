/*
 * Turns a folder into one published build. read_folder walks the input and makes an uncompressed
 * item for each regular file. publish checks the names and refuses a build folder that already
 * exists. It then lays out and finishes the pack and, when asked, zstd-compresses the executable
 * into the manifest's binaries. Pack, binary and manifest are written to a staging folder under
 * builds/, which is renamed to builds/NAME. Only then is latest.json replaced, through a temporary
 * file and a rename. Every failure is a text in std::expected, and the first one ends publish.
 */
#include "kest_publish/release.hpp"

#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "kespack/json.hpp"
#include "kespack/text.hpp"
#include "kest_launcher_core/update.hpp"
#include "kest_platform/bytes.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/try.hpp"

namespace kest_publish {

namespace {

namespace fs = std::filesystem;

constexpr int ZSTD_LEVEL = 19;

// One plain path component that travels unescaped in a URL.
bool plain_name(std::string_view name) {
  // "." and ".." would name the same or the parent folder, so they are refused. With the character
  // check below, "7.1-rc" passes while "a/b" or "a b" fails.
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

std::expected<Bytes, std::string> read_bytes(const fs::path& path) {
  auto bytes = kest_platform::read_file(path);
  if (!bytes) return std::unexpected("reading " + path.string() + ": " + bytes.error().message());
  return std::move(*bytes);
}

std::expected<void, std::string> write_bytes(const fs::path& path,
                                             std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected("creating " + path.parent_path().string() + ": " + ec.message());
  if (auto done = kest_platform::write_file(path, bytes); !done) {
    return std::unexpected("writing " + path.string() + ": " + done.error().message());
  }
  return {};
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
  return write_bytes(path, kest_platform::as_bytes(text));
}

std::expected<Bytes, std::string> zstd_compress(std::span<const std::uint8_t> raw) {
  // ZSTD_compressBound gives the worst-case output size, so one call always has enough room. The
  // buffer is then cut to the n bytes actually written.
  Bytes out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), ZSTD_LEVEL);
  if (ZSTD_isError(n) != 0) return std::unexpected(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::expected<void, std::string> rename_path(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec)
    return std::unexpected("renaming " + from.string() + " to " + to.string() + ": " +
                           ec.message());
  return {};
}

}  // namespace

std::expected<std::vector<PackItem>, std::string> read_folder(const fs::path& input) {
  std::error_code ec;
  // An error while checking counts as "not a folder".
  if (!fs::is_directory(input, ec)) return std::unexpected("not a folder: " + input.string());
  std::vector<PackItem> items;
  fs::recursive_directory_iterator it(input, ec);
  if (ec) return std::unexpected("listing " + input.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Folders add no entry, so an empty folder leaves no trace in the pack.
    if (entry.is_directory(ec)) continue;
    // generic_string uses "/" on every system, so a file at assets\textures\tex-00.bin relative to
    // the input becomes "assets/textures/tex-00.bin".
    const std::string path = entry.path().lexically_relative(input).generic_string();
    // Any entry other than a folder or a regular file makes the whole folder fail.
    if (!entry.is_regular_file(ec)) {
      return std::unexpected(kespack::text::quote(path) + " is not a regular file");
    }
    if (!kespack::text::is_utf8(path)) {
      return std::unexpected(kespack::text::quote(path) + ": file name is not UTF-8");
    }
    if (auto valid = kespack::reader::validate_entry_path(path); !valid) {
      return std::unexpected(valid.error().display());
    }
    Bytes bytes = KEST_TRY(read_bytes(entry.path()));
    const std::uint64_t len = bytes.size();
    // The bytes are stored uncompressed, so raw_len equals the stored length and the flags keep
    // their FLAG_STORED default.
    items.push_back({.path = path, .stored = std::move(bytes), .raw_len = len});
  }
  // An error from increment(ec) during the walk is reported here, after the loop.
  if (ec) return std::unexpected("listing " + input.string() + ": " + ec.message());
  // With the items sorted by path, the order of the data in the pack matches the order of its
  // index.
  std::sort(items.begin(), items.end(),
            [](const PackItem& a, const PackItem& b) { return a.path < b.path; });
  return items;
}

std::expected<Release, std::string> publish(const ReleaseOptions& options) {
  namespace update = kest_launcher_core::update;
  if (!plain_name(options.build)) {
    return std::unexpected("build name " + kespack::text::quote(options.build) +
                           " must be letters, digits, \".\", \"_\" or \"-\"");
  }
  std::string exec = options.exec;
  // Without --exec, a binary at /out/game.exe is installed as "game.exe".
  if (exec.empty() && options.binary) exec = options.binary->filename().string();
  // The executable name becomes part of an object key, so it must be one plain component.
  if (options.binary && !plain_name(exec)) {
    return std::unexpected("executable name " + kespack::text::quote(exec) +
                           " must be letters, digits, \".\", \"_\" or \"-\"");
  }

  const std::string prefix = "builds/" + options.build + "/";
  const fs::path builds = options.output / "builds";
  const fs::path final_dir = builds / options.build;
  std::error_code ec;
  // This check runs before the folder is read or anything is written. An error while checking
  // counts as "not present".
  if (fs::exists(final_dir, ec)) {
    return std::unexpected("build " + options.build + " is already published in " +
                           options.output.string());
  }

  const std::vector<PackItem> items = KEST_TRY(read_folder(options.input));
  PackLayout layout = place_entries(items);
  KEST_TRY(finish_pack(layout));

  Release release;
  release.manifest_key = prefix + "manifest.json";
  release.manifest = pack_manifest(layout, options.build, prefix + "game.kesp",
                                   options.created_unix.value_or(now_unix()));

  Bytes stored;
  std::string binary_key;
  if (options.binary) {
    const Bytes raw = KEST_TRY(read_bytes(*options.binary));
    stored = KEST_TRY(zstd_compress(raw));
    // The key has the form prefix + platform key + "/" + exec + ".zst", which places it inside the
    // build's folder.
    binary_key = prefix + std::string(update::PLATFORM_KEY) + "/" + exec + ".zst";
    release.manifest.binaries[std::string(update::PLATFORM_KEY)] = {
        .key = binary_key,
        .stored_len = stored.size(),
        .raw_len = raw.size(),
        .blake3_stored = to_hex(kest_platform::blake3_of(stored)),
        .blake3_raw = to_hex(kest_platform::blake3_of(raw)),
        .exec = exec};
  }

  // Everything of the build goes into a staging folder that is renamed into place whole.
  const fs::path staging = builds / ("." + options.build + ".staging");
  // Removes what an earlier failed run left under the same staging name; an error here is ignored.
  fs::remove_all(staging, ec);
  // Every key starts with the prefix, so "builds/NAME/game.kesp" maps to staging/"game.kesp".
  const auto staged = [&](std::string_view key) { return staging / key.substr(prefix.size()); };
  KEST_TRY(write_bytes(staged(release.manifest.pack.key), layout.bytes));
  if (options.binary) KEST_TRY(write_bytes(staged(binary_key), stored));
  const std::string manifest_text = kespack::manifest::write_manifest_pretty(release.manifest);
  KEST_TRY(write_text(staged(release.manifest_key), manifest_text));
  // The rename makes the whole build appear at once in builds/NAME.
  KEST_TRY(rename_path(staging, final_dir));

  const kespack::manifest::Latest latest{options.build, release.manifest_key};
  const fs::path latest_path = options.output / "latest.json";
  const fs::path latest_tmp = options.output / "latest.json.tmp";
  // latest.json is written only after the build folder is in place, and it is swapped in by a
  // rename. A reader therefore sees either the old or the new file whole, and it never names a
  // build that is missing.
  KEST_TRY(write_text(latest_tmp, kespack::json::write_pretty(latest)));
  KEST_TRY(rename_path(latest_tmp, latest_path));
  return release;
}

}  // namespace kest_publish
