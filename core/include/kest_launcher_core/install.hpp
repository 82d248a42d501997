#pragma once
// The install folder's files and records: "install.json" (which build is installed, with its
// manifest), "partial.json" (how far an unfinished download has come), and the renames that end
// an update.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kespack/json.hpp"
#include "kespack/manifest.hpp"
#include "kest_launcher_core/error.hpp"
#include "kest_platform/file.hpp"

namespace kest_launcher_core::install {

struct InstallState {
  std::string build;
  std::optional<std::string> previous_build;
  kespack::manifest::Manifest manifest;
  friend bool operator==(const InstallState&, const InstallState&) = default;
};

// Identifies a download plan: the coalescing limits and the number of ranges they produced.
struct PlanKey {
  std::uint64_t max_gap = 0;
  std::uint64_t max_range = 0;
  std::uint64_t ranges = 0;
  friend bool operator==(const PlanKey&, const PlanKey&) = default;
};

struct PartialState {
  std::string build;
  // Indices into the plan's ranges, in the order in which the ranges finished.
  std::vector<std::uint64_t> done_ranges;
  PlanKey plan;

  bool matches(std::string_view other_build, const PlanKey& key) const {
    return build == other_build && plan == key;
  }
  friend bool operator==(const PartialState&, const PartialState&) = default;
};

inline constexpr std::string_view PACK_FILE = "game.kesp";
inline constexpr std::string_view PARTIAL_PACK_FILE = "game.kesp.partial";
inline constexpr std::string_view PARTIAL_FILE = "partial.json";
inline constexpr std::string_view STATE_FILE = "install.json";
// Where the next "install.json" and "partial.json" are written before they are renamed into place.
inline constexpr std::string_view STATE_TMP_FILE = "install.json.tmp";
inline constexpr std::string_view PARTIAL_TMP_FILE = "partial.json.tmp";

std::filesystem::path pack_path(const std::filesystem::path& dir);
std::filesystem::path partial_pack_path(const std::filesystem::path& dir);

// The installed record; none when "install.json" is missing, unreadable, not a regular file (a
// link at its name is not followed) or invalid (the last with a warning: the install is then
// treated as fresh).
std::optional<InstallState> load_state(const std::filesystem::path& dir);
// Writes "install.json.tmp", flushes it to the storage device and renames it over
// "install.json", so neither a reader nor a crash ever finds half a record; then flushes the
// folder, so that the new record survives a power cut.
std::expected<void, CoreError> save_state(const std::filesystem::path& dir,
                                          const InstallState& state);

// The resume record; none when missing, not a regular file (as above) or invalid, silently.
std::optional<PartialState> load_partial(const std::filesystem::path& dir);
// Rewrites "partial.json" compactly through "partial.json.tmp" and a rename, without a flush:
// a reader or a killed process finds the old record or the new one whole. What survives a power
// cut is made durable in batches by sync_partial.
std::expected<void, CoreError> save_partial(const std::filesystem::path& dir,
                                            const PartialState& state);
// Flushes the partial pack's data, then the "partial.json" in place once that is done, then the
// install folder, in this order. The record flushed may name ranges recorded while the pack was
// being flushed; their bytes were written before they were recorded, but may not yet be on the
// device.
std::expected<void, CoreError> sync_partial(const std::filesystem::path& dir,
                                            const kest_platform::File& pack);

// Renames "game.kesp.partial" over "game.kesp", removes "partial.json" (ignoring errors) and
// flushes the folder. The replaced pack's blocks are freed afterwards on a thread of its own (see
// wait_for_retired_packs), so the commit does not wait for the old file's deletion.
std::expected<void, CoreError> commit_pack(const std::filesystem::path& dir);
// Waits until every pack replaced by commit_pack so far has been closed and its space freed.
// Also done when the process ends.
void wait_for_retired_packs();
// Removes "game.kesp.partial" and "partial.json", ignoring every error.
void remove_partial(const std::filesystem::path& dir);
// Moves the finished file `from` (in the same folder, its contents already on the device) to
// "{name}.new", renames that over `name` and flushes the folder: for files the running game may
// hold open. A failed rename over `name` leaves "{name}.new".
std::expected<void, CoreError> replace_file(const std::filesystem::path& dir, std::string_view name,
                                            const std::filesystem::path& from);

}  // namespace kest_launcher_core::install

template <>
struct kespack::json::Describe<kest_launcher_core::install::InstallState> {
  using T = kest_launcher_core::install::InstallState;
  static constexpr std::string_view name = "InstallState";
  static constexpr auto fields =
      std::tuple{field("build", &T::build), field("previous_build", &T::previous_build),
                 field("manifest", &T::manifest)};
};

template <>
struct kespack::json::Describe<kest_launcher_core::install::PlanKey> {
  using T = kest_launcher_core::install::PlanKey;
  static constexpr std::string_view name = "PlanKey";
  static constexpr auto fields =
      std::tuple{field("max_gap", &T::max_gap), field("max_range", &T::max_range),
                 field("ranges", &T::ranges)};
};

template <>
struct kespack::json::Describe<kest_launcher_core::install::PartialState> {
  using T = kest_launcher_core::install::PartialState;
  static constexpr std::string_view name = "PartialState";
  static constexpr auto fields = std::tuple{
      field("build", &T::build), field("done_ranges", &T::done_ranges), field("plan", &T::plan)};
};
