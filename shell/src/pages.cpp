// The embedded page table: exact lookup, Brotli decompression, MIME types.

#include "pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "kest_platform/fatal.hpp"
#include "kest_shell/context.hpp"

namespace kest_shell {

namespace {

// Inflates one embedded file's Brotli bytes in a single streaming pass, growing the output buffer
// whenever the decoder asks for more room; a malformed or truncated stream, or one followed by
// extra bytes, ends in kest_platform::fatal.
std::vector<std::uint8_t> decompress(const PageFile& file) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  KEST_CHECK(state, "the Brotli decoder cannot be created");
  // The first buffer is four times the compressed size, with a floor of 256 bytes: a 100-byte file
  // starts at 400 bytes, a 10-byte file at 256.
  std::vector<std::uint8_t> out(std::max<std::size_t>(file.brotli.size() * 4, 256));
  std::size_t available_in = file.brotli.size();
  const std::uint8_t* next_in = file.brotli.data();
  std::size_t produced = 0;
  for (;;) {
    // Both pointers are recomputed on each pass because resize may move the buffer, and the
    // decoder writes only after the bytes already produced.
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      if (available_in != 0) break;  // bytes after the end of the stream
      out.resize(produced);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      // Doubling takes a 400-byte buffer to 800, then 1600, so a large file needs only a few
      // passes.
      out.resize(out.size() * 2);
      continue;
    }
    break;  // an error, or the input ended inside the stream
  }
  kest_platform::fatal("the embedded page file " + std::string(file.path) +
                       " is not valid Brotli data");
}

// Compares the suffix without regard to case, so "LOGO.PNG" ends with ".png"; the cast to unsigned
// char keeps std::tolower defined for bytes above 127.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Checked in order, and the first extension the name ends with gives the type.
constexpr std::array MIME_TYPES{
    MimeEntry{".html", "text/html"},       MimeEntry{".htm", "text/html"},
    MimeEntry{".js", "text/javascript"},   MimeEntry{".mjs", "text/javascript"},
    MimeEntry{".css", "text/css"},         MimeEntry{".json", "application/json"},
    MimeEntry{".map", "application/json"}, MimeEntry{".png", "image/png"},
    MimeEntry{".jpg", "image/jpeg"},       MimeEntry{".jpeg", "image/jpeg"},
    MimeEntry{".gif", "image/gif"},        MimeEntry{".webp", "image/webp"},
    MimeEntry{".ico", "image/x-icon"},     MimeEntry{".svg", "image/svg+xml"},
    MimeEntry{".woff", "font/woff"},       MimeEntry{".woff2", "font/woff2"},
    MimeEntry{".ttf", "font/ttf"},         MimeEntry{".otf", "font/otf"},
    MimeEntry{".txt", "text/plain"},       MimeEntry{".wasm", "application/wasm"},
};

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  // Only the last path segment carries the extension.
  std::string_view name =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  for (const auto& entry : MIME_TYPES) {
    if (ends_with_ci(name, entry.extension)) return entry.type;
  }
  // A name with no listed extension, or a path ending in '/' whose last segment is empty, gets the
  // generic binary type.
  return "application/octet-stream";
}

// Matches the whole path exactly and case-sensitively, scanning in order, so with duplicate paths
// the first one is served. The file is decompressed again on every call, and an unknown path
// yields nullopt.
std::optional<PageResponse> PageTable::serve(std::string_view path) const {
  for (const auto& file : files_) {
    if (file.path == path) {
      return PageResponse{std::string(mime_type_for(path)), decompress(file)};
    }
  }
  return std::nullopt;
}

}  // namespace kest_shell
