#pragma once
// CoreError: the one error type of the launcher core. Its display text is what the page shows
// for a failed command and what a failed update reports.

#include <cstdint>
#include <string>
#include <utility>

#include "kest_platform/io_error.hpp"

namespace kest_launcher_core {

class HttpError;

class CoreError {
 public:
  enum class Kind { Network, Api, Verification, BadObject, Install, Io };

  static CoreError network(std::string text) { return {Kind::Network, 0, std::move(text), no_io()}; }
  // A transport failure, as the HTTP client describes it (the error object itself is not kept).
  static CoreError network(const HttpError& error);
  static CoreError api(std::uint16_t status, std::string message) {
    return {Kind::Api, status, std::move(message), no_io()};
  }
  static CoreError verification(std::string text) {
    return {Kind::Verification, 0, std::move(text), no_io()};
  }
  static CoreError bad_object(std::string text) {
    return {Kind::BadObject, 0, std::move(text), no_io()};
  }
  static CoreError install(std::string text) { return {Kind::Install, 0, std::move(text), no_io()}; }
  static CoreError io(kest_platform::IoError error) {
    return {Kind::Io, 0, std::string(), std::move(error)};
  }

  Kind kind() const noexcept { return kind_; }
  // The payload text (the message for Api); empty for Io.
  const std::string& text() const noexcept { return text_; }
  std::uint16_t status() const noexcept { return status_; }
  // The I/O error of an Io value.
  const kest_platform::IoError& io_error() const noexcept { return io_; }

  // "network: {}", "the API said no: {} {}", "verification failed: {} — the download was
  // discarded", "bad object on the CDN: {} — the verified pack download was kept",
  // "install: {}", "io: {}".
  std::string display() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::uint16_t status, std::string text, kest_platform::IoError io)
      : kind_(kind), status_(status), text_(std::move(text)), io_(std::move(io)) {}
  Kind kind_;
  std::uint16_t status_;
  std::string text_;
  static kest_platform::IoError no_io() {
    return kest_platform::IoError::custom(kest_platform::IoKind::Other, {});
  }
  kest_platform::IoError io_;
};

}  // namespace kest_launcher_core
