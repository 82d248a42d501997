// The update check: what an update would fetch and reuse, from "latest.json", the manifest it
// names and "install.json". It reads only.
#include "kespack/json.hpp"
#include "kest_launcher_core/install.hpp"
#include "kest_launcher_core/update.hpp"
#include "remote.hpp"

namespace kest_launcher_core::update {

std::string update_check_json(const UpdateCheck& check) {
  return kespack::json::write_compact(check);
}

std::expected<UpdateCheck, CoreError> check(const UpdateContext& ctx, std::stop_token stop) {
  publish(ctx, progress::Checking{});
  auto latest = remote::fetch_latest(ctx.cdn, stop);
  if (!latest) return std::unexpected(std::move(latest.error()));
  auto manifest = remote::fetch_manifest(ctx.cdn, latest->manifest, stop);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  const std::optional<install::InstallState> installed = install::load_state(ctx.install_dir);
  const auto diff =
      kespack::manifest::diff_manifests(installed ? &installed->manifest : nullptr, *manifest);
  const auto ranges = kespack::manifest::coalesce_ranges(diff.fetch, MAX_GAP, MAX_RANGE);

  return UpdateCheck{
      .installed = installed ? std::optional<std::string>(installed->build) : std::nullopt,
      .latest = latest->build,
      .fetch_entries = diff.fetch.size(),
      .fetch_bytes = diff.fetch_bytes(),
      .reuse_entries = diff.reuse.size(),
      .reuse_bytes = diff.reuse_bytes(),
      .range_requests = ranges.size()};
}

}  // namespace kest_launcher_core::update
