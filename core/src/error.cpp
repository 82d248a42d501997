/*
 * Builds a CoreError from an HTTP failure and turns any CoreError into one line of text for
 * display. An HTTP error of kind Cancelled becomes Cancelled and every other kind becomes Network;
 * both keep the HTTP kind and are shown with the same "network: " prefix.
 */
#include "kest_launcher_core/error.hpp"

namespace kest_launcher_core {

CoreError CoreError::network(const HttpError& error) {
  CoreError out(error.kind() == HttpError::Kind::Cancelled ? Kind::Cancelled : Kind::Network,
                error.display());
  out.http_kind_ = error.kind();
  return out;
}

std::string CoreError::display() const {
  switch (kind_) {
    case Kind::Network:
    case Kind::Cancelled:
      return "network: " + text_;
    case Kind::Api:
      return "the API said no: " + std::to_string(status_) + " " + text_;
    case Kind::Verification:
      return "verification failed: " + text_ + " \u2014 the download was discarded";
    case Kind::BadObject:
      return "bad object on the CDN: " + text_ + " \u2014 the verified pack download was kept";
    case Kind::Install:
      return "install: " + text_;
    case Kind::Io:
      // With no I/O error stored, the text is only the prefix.
      return io_ ? "io: " + io_->message() : "io: ";
  }
  return {};
}

}  // namespace kest_launcher_core
