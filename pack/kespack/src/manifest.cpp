/*
 * Converts manifests to and from JSON, and compares an installed manifest with the next one to
 * plan an update. diff_manifests matches entries by path and digest, sorting each next entry into
 * reuse or fetch and listing installed-only paths as removed. fetch_bytes and reuse_bytes total
 * the stored lengths of those lists. coalesce_ranges turns the byte ranges of chosen entries into
 * fewer, larger reads, bounded by a gap and a size limit. decode_hex turns digest text into bytes.
 */
#include "kespack/manifest.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace kespack::manifest {

std::expected<Manifest, json::ReadError> parse_manifest(std::span<const std::uint8_t> bytes) {
  return json::read<Manifest>(bytes);
}

std::expected<Manifest, json::ReadError> parse_manifest(std::string_view text) {
  return json::read<Manifest>(text);
}

std::string write_manifest_compact(const Manifest& manifest) {
  return json::write_compact(manifest);
}

std::string write_manifest_pretty(const Manifest& manifest) {
  return json::write_pretty(manifest);
}

namespace {

// Returns the nibble value of one hex digit in either case, or -1 for any other character, which
// decode_hex treats as failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint64_t stored_sum(const std::vector<ManifestEntry>& entries) {
  std::uint64_t sum = 0;
  for (const auto& e : entries) sum += e.stored_len;  // wraps modulo 2^64
  return sum;
}

}  // namespace

// Needs an even length: "0aFf" gives {0x0a, 0xff}, while "abc" or "zz" gives nullopt. Empty text
// gives an empty vector.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::uint64_t ManifestDiff::fetch_bytes() const noexcept {
  return stored_sum(fetch);
}
std::uint64_t ManifestDiff::reuse_bytes() const noexcept {
  return stored_sum(reuse);
}

ManifestDiff diff_manifests(const Manifest* installed, const Manifest& next) {
  // Path -> digest text of the installed build; the views point into `installed`.
  std::unordered_map<std::string_view, std::string_view> installed_digests;
  if (installed != nullptr) {
    installed_digests.reserve(installed->entries.size());
    // insert_or_assign keeps the last entry when installed repeats a path.
    for (const auto& e : installed->entries) installed_digests.insert_or_assign(e.path, e.blake3);
  }

  ManifestDiff diff;
  for (const auto& e : next.entries) {
    const auto it = installed_digests.find(e.path);
    bool same = false;
    if (it != installed_digests.end()) {
      same = it->second == e.blake3;
      installed_digests.erase(it);  // a repeated new path meets its installed twin only once
    }
    (same ? diff.reuse : diff.fetch).push_back(e);
  }

  diff.removed.reserve(installed_digests.size());
  // Whatever remained in the map had no counterpart in next. The map's order is unspecified, so
  // the list is sorted to make it stable.
  for (const auto& [path, digest] : installed_digests) diff.removed.emplace_back(path);
  std::sort(diff.removed.begin(), diff.removed.end());
  return diff;
}

std::vector<Range> coalesce_ranges(std::span<const ManifestEntry> entries, std::uint64_t max_gap,
                                   std::uint64_t max_range) {
  std::vector<Range> pairs;
  pairs.reserve(entries.size());
  for (const auto& e : entries) pairs.push_back(Range{e.offset, e.stored_len});
  // Merging below assumes ascending starts. std::sort is not stable, so entries with equal offsets
  // may come in any order.
  std::sort(pairs.begin(), pairs.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });

  std::vector<Range> ranges;
  for (const auto& [s, l] : pairs) {
    if (!ranges.empty()) {
      Range& last = ranges.back();
      // Unsigned arithmetic wraps, as the plan's definition requires.
      const std::uint64_t span = s + l - last.start;
      // A range joins the last one when it starts within max_gap of its end and the merged span
      // stays within max_range. For example, last {100, 50}, next {160, 20}, max_gap 16: 160 <=
      // 166, span = 80, so last becomes {100, 80} if max_range >= 80.
      if (s <= last.start + last.len + max_gap && span <= max_range) {
        // max keeps the longer length when the new range lies wholly inside the last one.
        last.len = std::max(last.len, span);
        continue;
      }
    }
    ranges.push_back(Range{s, l});
  }
  return ranges;
}

}  // namespace kespack::manifest
