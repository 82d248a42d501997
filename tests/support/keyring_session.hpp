#pragma once
// A private Secret Service for tests: a D-Bus session bus of its own (a config without service
// activation, so nothing else is started on demand) and gnome-keyring-daemon's secrets component
// with its login keyring unlocked by a password given on standard input. HOME, XDG_RUNTIME_DIR
// (mode 0700) and the bus address point into a scratch folder while the session lives, and are
// restored when it ends. Linux only: on Windows, where the system protects secrets for the user
// itself, `shared_keyring` gives none.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kest_platform/process.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"

namespace kest_test {

class KeyringSession {
 public:
  // Starts the bus and the keyring and waits until the keyring owns its bus name. On failure,
  // `why` says what did not start (for GTEST_SKIP when the tools are missing).
  static std::unique_ptr<KeyringSession> start(std::string& why);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  // Locks the default collection through the service's own Lock call (no prompt needed).
  bool lock_default_collection();
  // Stops / resumes the keyring process: while stopped it owns its name but never answers.
  void freeze();
  void thaw();

 private:
  KeyringSession();
  bool run_dbus_send(const std::string& dest, const std::string& object, const std::string& method,
                     const std::string& arg, std::string* output = nullptr);
  ScratchDir dir_;
  std::string address_;
  kest_platform::Child bus_;
  kest_platform::Child keyring_;
  struct SavedEnv {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<SavedEnv> saved_;
  void set_env(const std::string& name, const std::optional<std::string>& value);
};

// One session for the whole test process, started on first use and ended at exit. GLib keeps
// one session-bus connection per process, so a process can only ever talk to one bus: tests
// that need a keyring share this one. Null (with `why`) when it cannot be started.
KeyringSession* shared_keyring(std::string& why);

}  // namespace kest_test
