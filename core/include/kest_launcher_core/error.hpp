#pragma once
// CoreError: the one error type of the launcher core. Its display text is what the page shows
// for a failed command and what a failed update reports.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kest_launcher_core/http.hpp"
#include "kest_platform/io_error.hpp"

namespace kest_launcher_core {

class CoreError {
 public:
  // Cancelled is a stop of the work by its caller; it is shown as a network failure (the waits
  // that observe a stop are the network's and the pauses between its tries).
  enum class Kind { Network, Api, Verification, BadObject, Install, Io, Cancelled };

  static CoreError network(std::string text) { return CoreError(Kind::Network, std::move(text)); }
  // A failure of the HTTP client, as it describes it; its kind is kept, the error object itself
  // is not. A cancelled request is Cancelled.
  static CoreError network(const HttpError& error);
  static CoreError api(std::uint16_t status, std::string message) {
    CoreError error(Kind::Api, std::move(message));
    error.status_ = status;
    return error;
  }
  static CoreError verification(std::string text) {
    return CoreError(Kind::Verification, std::move(text));
  }
  static CoreError bad_object(std::string text) {
    return CoreError(Kind::BadObject, std::move(text));
  }
  static CoreError install(std::string text) { return CoreError(Kind::Install, std::move(text)); }
  static CoreError io(kest_platform::IoError error) {
    CoreError out(Kind::Io, std::string());
    out.io_ = std::move(error);
    return out;
  }
  static CoreError cancelled(std::string text) {
    return CoreError(Kind::Cancelled, std::move(text));
  }

  Kind kind() const noexcept { return kind_; }
  // The payload text (the message for Api); empty for Io.
  const std::string& text() const noexcept { return text_; }
  // The status of an Api error; 0 for the others.
  std::uint16_t status() const noexcept { return status_; }
  // The HTTP client's kind of a Network or Cancelled error that came from the client; none for
  // the others (and for the checks of our own, such as a ranged read's status).
  std::optional<HttpError::Kind> http_kind() const noexcept { return http_kind_; }
  // The I/O error of an Io error; null otherwise.
  const kest_platform::IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }

  // "network: {}" (also for Cancelled), "the API said no: {} {}", "verification failed: {} — the
  // download was discarded", "bad object on the CDN: {} — the verified pack download was kept",
  // "install: {}", "io: {}".
  std::string display() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::uint16_t status_ = 0;
  std::string text_;
  std::optional<HttpError::Kind> http_kind_;
  std::optional<kest_platform::IoError> io_;
};

}  // namespace kest_launcher_core
