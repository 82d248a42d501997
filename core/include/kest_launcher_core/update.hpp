#pragma once
// The update engine and the update check.
//
// `update::run` brings an install folder to the build the CDN publishes: the new manifest is
// diffed against the installed one, unchanged entries are copied from "game.kesp" into
// "game.kesp.partial", the rest is fetched as coalesced byte ranges (six at a time) and recorded
// in "partial.json" so that an interrupted run resumes, the rebuilt pack is verified with
// BLAKE3, the game binary is fetched and checked, and only then is anything installed.
// `update::check` is its dry run: what an update would fetch and reuse, writing nothing.
//
// Log target: "kest_launcher_core::update".

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>

#include "kespack/json.hpp"
#include "kespack/manifest.hpp"
#include "kest_launcher_core/error.hpp"
#include "kest_launcher_core/progress.hpp"

namespace kest_launcher_core::update {

// Coalescing limits of the download plan (the check counts ranges with the same ones).
inline constexpr std::uint64_t MAX_GAP = kespack::manifest::MAX_GAP;
inline constexpr std::uint64_t MAX_RANGE = kespack::manifest::MAX_RANGE;
// The platform whose binary and "cef/" tree are installed (what the CDN publishes).
inline constexpr std::string_view PLATFORM_KEY = "windows-x86_64";

// Runs one update. Gives the manifest's `build` when the install was already up to date, else
// the `build` of "latest.json". A stop request is observed at the network waits and pauses; a
// stopped run ends with an error (a stopped request or download is Cancelled, shown as a network
// failure) and keeps whatever it had written.
std::expected<std::string, CoreError> run(const UpdateContext& ctx, std::stop_token stop = {});

struct UpdateCheck {
  std::optional<std::string> installed;
  std::string latest;
  std::uint64_t fetch_entries = 0;
  std::uint64_t fetch_bytes = 0;
  std::uint64_t reuse_entries = 0;
  std::uint64_t reuse_bytes = 0;
  std::uint64_t range_requests = 0;
  friend bool operator==(const UpdateCheck&, const UpdateCheck&) = default;
};

// One compact JSON object, keys in field order, `installed` a string or null.
std::string update_check_json(const UpdateCheck& check);

// What an update would fetch and reuse; reads the CDN and "install.json", writes nothing.
std::expected<UpdateCheck, CoreError> check(const UpdateContext& ctx, std::stop_token stop = {});

}  // namespace kest_launcher_core::update

template <>
struct kespack::json::Describe<kest_launcher_core::update::UpdateCheck> {
  using T = kest_launcher_core::update::UpdateCheck;
  static constexpr std::string_view name = "UpdateCheck";
  static constexpr auto fields =
      std::tuple{field("installed", &T::installed),          field("latest", &T::latest),
                 field("fetch_entries", &T::fetch_entries),  field("fetch_bytes", &T::fetch_bytes),
                 field("reuse_entries", &T::reuse_entries),  field("reuse_bytes", &T::reuse_bytes),
                 field("range_requests", &T::range_requests)};
};
