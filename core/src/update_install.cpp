// From downloaded pieces to an installed build: the index and header written into the partial
// pack, the game binary fetched, checked and decompressed, and the extraction of the pack's
// "assets/" and platform trees after the commit.
#include <fmt/format.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "kest_launcher_core/fileio.hpp"
#include "kest_launcher_core/http.hpp"
#include "kest_launcher_core/install.hpp"
#include "kest_platform/fatal.hpp"
#include "kest_platform/file.hpp"
#include "kest_platform/paths.hpp"
#include "kest_platform/try.hpp"
#include "remote.hpp"
#include "update_engine.hpp"

namespace kest_launcher_core::update {

namespace fs = std::filesystem;
using kespack::manifest::BinaryInfo;
using kespack::reader::IndexEntry;
using kespack::reader::PackReader;
using kest_platform::IoError;

namespace {

// One plain name component: not empty, not "." or "..", and the system sees no root, drive or
// separator in it.
bool plain_component(std::string_view part) {
  if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string_view::npos) {
    return false;
  }
  const fs::path p = kest_platform::path_from_utf8(part);
  return !p.has_root_name() && !p.has_root_directory() && !p.has_parent_path() && p.filename() == p;
}

std::expected<void, CoreError> extract_tree(const fs::path& dir, std::string_view prefix,
                                            bool strip_prefix) {
  auto reader = PackReader::open(install::pack_path(dir));
  if (!reader) {
    return std::unexpected(CoreError::verification(
        fmt::format("reopening committed pack: {}", reader.error().display())));
  }
  // Each entry is copied in blocks through one buffer, whatever its size. No folder on the way is
  // a link and the file itself is created anew, so nothing is written outside the folder.
  std::vector<std::uint8_t> block(fileio::HASH_BLOCK);
  for (const IndexEntry& entry : reader->list_prefix(prefix)) {
    if (auto plain = PackReader::check_plain(entry); !plain) {
      return std::unexpected(CoreError::verification(plain.error().display()));
    }
    const fs::path dest = KEST_TRY(extract_destination(dir, entry.path, prefix, strip_prefix));
    KEST_TRY(fileio::create_dirs_below(dir, dest.lexically_relative(dir).parent_path()));
    const kest_platform::File file = KEST_TRY(fileio::create_replacing(dest));
    for (std::uint64_t pos = 0; pos < entry.stored_len;) {
      const auto bytes = std::span(block).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), entry.stored_len - pos)));
      if (auto r = reader->read_stored_at(entry, pos, bytes); !r) {
        return std::unexpected(CoreError::verification(r.error().display()));
      }
      KEST_TRY(fileio::write_all_at(file, bytes, pos));
      pos += bytes.size();
    }
  }
  return {};
}

}  // namespace

std::expected<void, CoreError> assemble_pack(const kest_platform::File& file,
                                             std::span<const IndexEntry> entries,
                                             std::span<const std::uint8_t> index,
                                             std::uint64_t pack_len) {
  std::uint64_t data_end = kespack::reader::HEADER_LEN;
  if (!entries.empty()) {
    data_end = 0;
    for (const IndexEntry& entry : entries) {
      data_end = std::max(data_end, entry.offset + entry.stored_len);
    }
  }
  // A sum past 2^64 is no file position, whatever it wraps to.
  if (std::uint64_t end = 0;
      __builtin_add_overflow(data_end, index.size(), &end) || end != pack_len) {
    return std::unexpected(CoreError::verification(
        fmt::format("manifest inconsistent: data ends at {} + index {} != pack len {}", data_end,
                    index.size(), pack_len)));
  }
  KEST_TRY(fileio::write_all_at(file, index, data_end));
  const kespack::reader::PackHeader header{.version = kespack::reader::FORMAT_VERSION,
                                           .reserved = 0,
                                           .index_offset = data_end,
                                           .index_len = index.size(),
                                           .pack_len = pack_len,
                                           .index_blake3 = kest_platform::blake3_of(index)};
  const auto head = header.encode();
  KEST_TRY(fileio::write_all_at(file, head, 0));
  if (auto s = file.sync_all(); !s) return std::unexpected(CoreError::io(std::move(s.error())));
  return {};
}

CoreError zstd_error(const BinaryInfo& binary, std::string_view text) {
  return CoreError::bad_object(fmt::format("{}: zstd: {}", binary.key, text));
}

namespace {

using DecompressContext = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

// One try's stream of the stored binary: hashed as it arrives and decompressed into the download
// file through one output block, so memory stays the same whatever the manifest's `raw_len`
// says. Output beyond `raw_len` stops the decompression (nothing more is written) and so does a
// zstd error; either is kept as the try's outcome while the stored bytes are still hashed to the
// end, since a wrong stored digest is the failure to report first.
class BinaryStream {
 public:
  BinaryStream(const BinaryInfo& binary, ZSTD_DCtx* dctx, const kest_platform::File& file,
               std::span<std::uint8_t> block)
      : binary_(binary), dctx_(dctx), file_(file), block_(block) {
    (void)ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  }

  // Takes one received chunk; false (with the file error) when the download file cannot be
  // written.
  std::expected<void, CoreError> take(std::span<const std::uint8_t> chunk) {
    stored_.update(chunk);
    if (zstd_failure_) return {};
    ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
    // A full output block may leave more output inside zstd: call again until it is drained.
    for (bool full = true; in.pos < in.size || full;) {
      ZSTD_outBuffer out{block_.data(), block_.size(), 0};
      const std::size_t r = ZSTD_decompressStream(dctx_, &out, &in);
      if (ZSTD_isError(r) != 0) {
        zstd_failure_ = ZSTD_getErrorName(r);
        return {};
      }
      frame_done_ = r == 0;
      full = out.pos == out.size;
      if (out.pos > binary_.raw_len - raw_len_) {
        zstd_failure_ = ZSTD_getErrorString(ZSTD_error_dstSize_tooSmall);
        return {};
      }
      const auto bytes = block_.first(out.pos);
      if (auto w = file_.write_all(bytes); !w) return std::unexpected(CoreError::io(w.error()));
      raw_.update(bytes);
      raw_len_ += out.pos;
    }
    return {};
  }

  struct Outcome {
    kest_platform::Digest stored;
    kest_platform::Digest raw;
    // The text after "{key}: zstd: " when the decompression failed.
    std::optional<std::string> zstd_failure;
  };

  // At the end of the body: a frame cut short or output short of `raw_len` fails as well.
  Outcome finish() {
    if (!zstd_failure_ && !frame_done_) {
      zstd_failure_ = ZSTD_getErrorString(ZSTD_error_srcSize_wrong);
    } else if (!zstd_failure_ && raw_len_ != binary_.raw_len) {
      zstd_failure_ =
          fmt::format("output ends after {} bytes, short of raw_len {}", raw_len_, binary_.raw_len);
    }
    return {stored_.finalize(), raw_.finalize(), std::move(zstd_failure_)};
  }

 private:
  const BinaryInfo& binary_;
  ZSTD_DCtx* dctx_;
  const kest_platform::File& file_;
  std::span<std::uint8_t> block_;
  kest_platform::Blake3 stored_;
  kest_platform::Blake3 raw_;
  std::uint64_t raw_len_ = 0;
  bool frame_done_ = false;
  std::optional<std::string> zstd_failure_;
};

}  // namespace

std::expected<FetchedBinary, CoreError> fetch_binary(const UpdateContext& ctx,
                                                     const BinaryInfo& binary,
                                                     std::stop_token stop) {
  const fs::path download = ctx.install_dir / BINARY_DOWNLOAD_FILE;
  DecompressContext dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) {
    return std::unexpected(zstd_error(binary, ZSTD_getErrorString(ZSTD_error_memory_allocation)));
  }
  std::vector<std::uint8_t> block(fileio::HASH_BLOCK);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::uint64_t> try_count{0};
  Ticker ticker = spawn_binary_ticker(ctx, counter, binary.stored_len);

  auto fetched = remote::with_retries(
      binary.key, stop, [&]() -> std::expected<BinaryStream::Outcome, CoreError> {
        // Each try starts the shown progress from zero again.
        counter->fetch_sub(try_count.exchange(0));
        const Request request{.method = "GET",
                              .url = remote::url_join(ctx.cdn.base, binary.key),
                              .headers = {},
                              .body = {}};
        std::optional<kest_platform::File> file;
        std::optional<BinaryStream> stream;
        std::optional<CoreError> failure;
        const HttpClient::HeadFn on_head = [&](std::uint16_t status, const HttpHeaders&) {
          if (auto status_error = error_for_status(status, request.url)) {
            failure = CoreError::network(*status_error);
            return false;
          }
          auto created = fileio::create_replacing(download);
          if (!created) {
            failure = std::move(created.error());
            return false;
          }
          file.emplace(std::move(*created));
          stream.emplace(binary, dctx.get(), *file, block);
          return true;
        };
        const HttpClient::ChunkFn on_chunk = [&](std::span<const std::uint8_t> chunk) {
          if (auto taken = stream->take(chunk); !taken) {
            failure = std::move(taken.error());
            return false;
          }
          try_count.fetch_add(chunk.size());
          counter->fetch_add(chunk.size());
          return true;
        };
        auto streamed = ctx.cdn.http->stream(request, stop, on_head, on_chunk);
        if (failure) return std::unexpected(std::move(*failure));
        if (!streamed) return std::unexpected(CoreError::network(streamed.error()));
        KEST_CHECK(file, "a streamed response ended without its head");
        if (auto s = file->sync_all(); !s) {
          return std::unexpected(CoreError::io(std::move(s.error())));
        }
        file->close();
        return stream->finish();
      });
  stop_ticker(std::move(ticker));
  if (!fetched) return std::unexpected(std::move(fetched.error()));

  const Digest expected_stored = KEST_TRY(parse_hash(binary.blake3_stored, binary.key));
  // From here on the download file is removed on every failure.
  const auto discard = [&](CoreError error) -> std::expected<FetchedBinary, CoreError> {
    (void)fileio::remove_if_exists(download);
    return std::unexpected(std::move(error));
  };
  if (fetched->stored != expected_stored) {
    return discard(CoreError::bad_object(fmt::format("{}: stored hash", binary.key)));
  }
  if (fetched->zstd_failure) return discard(zstd_error(binary, *fetched->zstd_failure));
  auto expected_raw = parse_hash(binary.blake3_raw, binary.key);
  if (!expected_raw) return discard(std::move(expected_raw.error()));
  if (fetched->raw != *expected_raw) {
    return discard(CoreError::bad_object(fmt::format("{}: raw hash", binary.key)));
  }
  return FetchedBinary{.exec = binary.exec, .file = download};
}

std::expected<fs::path, CoreError> extract_destination(const fs::path& dir, std::string_view path,
                                                       std::string_view prefix, bool strip_prefix) {
  const auto outside = [&] {
    return std::unexpected(CoreError::verification(fmt::format(
        "{}: destination lies outside the install folder", kespack::reader::quote_path(path))));
  };
  std::string_view rest = path;
  if (strip_prefix) {
    if (!rest.starts_with(prefix)) return outside();
    rest.remove_prefix(prefix.size());
  }
  if (rest.empty()) return outside();
  fs::path dest = dir;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view part = rest.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!plain_component(part)) return outside();
    dest /= kest_platform::path_from_utf8(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Belt and braces: the joined path must still lie below the folder.
  const fs::path relative = dest.lexically_normal().lexically_relative(dir.lexically_normal());
  if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") return outside();
  return dest;
}

std::expected<void, CoreError> extract_assets(const fs::path& dir) {
  return extract_tree(dir, ASSETS_PREFIX, false);
}

std::expected<void, CoreError> extract_platform_files(const fs::path& dir) {
  return extract_tree(dir, PLATFORM_PREFIX, true);
}

}  // namespace kest_launcher_core::update
