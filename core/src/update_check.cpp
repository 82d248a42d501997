// The update check: what an update would fetch and reuse, from "latest.json", the manifest it
// names and "install.json". It reads only. The fetching of those two is also the first step of an
// update's run (update.cpp).
#include "kespack/json.hpp"
#include "kest_launcher_core/install.hpp"
#include "kest_launcher_core/update.hpp"
#include "kest_platform/try.hpp"
#include "remote.hpp"
#include "update_engine.hpp"

namespace kest_launcher_core::update {

std::string update_check_json(const UpdateCheck& check) {
  return kespack::json::write_compact(check);
}

std::expected<Offer, CoreError> fetch_offer(const UpdateContext& ctx, std::stop_token stop) {
  publish(ctx, progress::Checking{});
  remote::Latest latest = KEST_TRY(remote::fetch_latest(ctx.cdn, stop));
  kespack::manifest::Manifest manifest =
      KEST_TRY(remote::fetch_manifest(ctx.cdn, latest.manifest, stop));
  return Offer{.latest = std::move(latest), .manifest = std::move(manifest)};
}

std::expected<UpdateCheck, CoreError> check(const UpdateContext& ctx, std::stop_token stop) {
  const Offer offer = KEST_TRY(fetch_offer(ctx, std::move(stop)));

  const std::optional<install::InstallState> installed = install::load_state(ctx.install_dir);
  const auto diff =
      kespack::manifest::diff_manifests(installed ? &installed->manifest : nullptr, offer.manifest);
  const auto ranges = kespack::manifest::coalesce_ranges(diff.fetch, MAX_GAP, MAX_RANGE);

  return UpdateCheck{
      .installed = installed ? std::optional<std::string>(installed->build) : std::nullopt,
      .latest = offer.latest.build,
      .fetch_entries = diff.fetch.size(),
      .fetch_bytes = diff.fetch_bytes(),
      .reuse_entries = diff.reuse.size(),
      .reuse_bytes = diff.reuse_bytes(),
      .range_requests = ranges.size()};
}

}  // namespace kest_launcher_core::update
