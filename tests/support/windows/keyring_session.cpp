// Windows protects a user's secrets itself (DPAPI): there is no Secret Service to start.
#include "support/keyring_session.hpp"

namespace kest_test {

KeyringSession* shared_keyring(std::string& why) {
  why = "the system protects secrets for the user itself: there is no keyring to start";
  return nullptr;
}

}  // namespace kest_test
