/*
 * Runs a private dbus-daemon and gnome-keyring-daemon under a scratch folder. start spawns the bus
 * and waits for its socket, points the environment at the scratch folder, then spawns the keyring
 * and polls the bus until the secrets name has an owner. saved_ records each variable change, and
 * the destructor undoes these after both daemons are stopped. shared_keyring keeps one session per
 * process.
 */
#include "support/keyring_session.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "kest_platform/bytes.hpp"
#include "kest_platform/file.hpp"

namespace kest_test {

namespace {

bool write_text(const std::filesystem::path& path, std::string_view text) {
  return kest_platform::write_file(path, kest_platform::as_bytes(text)).has_value();
}

std::string read_text(const std::filesystem::path& path) {
  auto bytes = kest_platform::read_file(path);
  if (!bytes) return {};
  return std::string(bytes->begin(), bytes->end());
}

// SIGCONT goes first because a process stopped by freeze would not act on SIGTERM until continued,
// and the wait below would then never return.
void stop(kest_platform::Child& child) {
  if (!child.valid()) return;
  ::kill(static_cast<pid_t>(child.id()), SIGCONT);
  ::kill(static_cast<pid_t>(child.id()), SIGTERM);
  (void)child.wait();
}

}  // namespace

KeyringSession::KeyringSession() : dir_("kest-keyring") {}

void KeyringSession::set_env(const std::string& name, const std::optional<std::string>& value) {
  // The previous value is saved before the change, so a name set twice gets back its first value
  // when saved_ is replayed backwards.
  saved_.push_back({name, get_env(name)});
  put_env(name, value);
}

std::unique_ptr<KeyringSession> KeyringSession::start(std::string& why) {
  // From here on, any early return drops s, whose destructor stops the daemons spawned so far and
  // restores any variables already changed.
  std::unique_ptr<KeyringSession> s(new KeyringSession());
  const auto& root = s->dir_.path();
  const auto home = root / "home";
  const auto runtime = root / "run";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  const auto socket = root / "bus";
  const auto conf = root / "bus.conf";
  // Its policy lets any client own any name and send to any destination, so the keyring can take
  // org.freedesktop.secrets on this bus.
  write_text(conf,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:path=" +
                 socket.string() +
                 "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                 "</busconfig>\n");
  const auto password = root / "password";
  write_text(password, "kest-test-password");

  auto log = kest_platform::File::open(root / "daemons.log", {.append = true, .create = true});
  if (!log) {
    why = "cannot create the daemons' log";
    return nullptr;
  }

  kest_platform::SpawnOptions bus;
  bus.program = "dbus-daemon";
  bus.search_path = true;
  bus.args = {"--config-file=" + conf.string(), "--nofork", "--nopidfile"};
  bus.in = kest_platform::Stdio::null();
  bus.out = kest_platform::Stdio::to(*log);
  bus.err = kest_platform::Stdio::to(*log);
  auto bus_child = kest_platform::spawn(bus);
  if (!bus_child) {
    why = "dbus-daemon: " + bus_child.error().message();
    return nullptr;
  }
  s->bus_ = std::move(*bus_child);
  // Each wait for a daemon is bounded by a minute, a hang guard for a loaded machine.
  for (int i = 0; i < 2400 && !std::filesystem::exists(socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!std::filesystem::exists(socket)) {
    why = "the session bus did not start: " + read_text(root / "daemons.log");
    return nullptr;
  }
  s->address_ = "unix:path=" + socket.string();
  // The variables change only after the bus socket exists and before the keyring is spawned, so
  // the keyring starts with the scratch HOME, runtime folder and bus address; XDG_DATA_HOME and
  // DISPLAY are unset.
  s->set_env("DBUS_SESSION_BUS_ADDRESS", s->address_);
  s->set_env("HOME", home.string());
  s->set_env("XDG_RUNTIME_DIR", runtime.string());
  s->set_env("XDG_DATA_HOME", std::nullopt);
  s->set_env("DISPLAY", std::nullopt);

  auto pw = kest_platform::File::open_read(password);
  if (!pw) {
    why = "cannot read the password file";
    return nullptr;
  }
  kest_platform::SpawnOptions keyring;
  keyring.program = "gnome-keyring-daemon";
  keyring.search_path = true;
  keyring.args = {"--foreground", "--unlock", "--components=secrets"};
  keyring.in = kest_platform::Stdio::to(*pw);
  keyring.out = kest_platform::Stdio::to(*log);
  keyring.err = kest_platform::Stdio::to(*log);
  auto keyring_child = kest_platform::spawn(keyring);
  if (!keyring_child) {
    why = "gnome-keyring-daemon: " + keyring_child.error().message();
    return nullptr;
  }
  s->keyring_ = std::move(*keyring_child);

  // Polls every 50 ms for up to a minute; each dbus-send can wait up to five seconds for a reply,
  // so the loop may run a little past the minute.
  for (const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
       std::chrono::steady_clock::now() < give_up;) {
    std::string out;
    if (s->run_dbus_send("org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets",
                         &out) &&
        out.find("boolean true") != std::string::npos) {
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why = "the keyring did not take its bus name: " + read_text(root / "daemons.log");
  return nullptr;
}

KeyringSession::~KeyringSession() {
  stop(keyring_);
  stop(bus_);
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put_env(it->name, it->value);
}

KeyringSession* shared_keyring(std::string& why) {
  // Function-local statics start the session on the first call only; later calls get the same
  // pointer, or null with the same failure text, and the session ends at static destruction.
  static std::string failure;
  static std::unique_ptr<KeyringSession> session = KeyringSession::start(failure);
  why = failure;
  return session.get();
}

bool KeyringSession::run_dbus_send(const std::string& dest, const std::string& object,
                                   const std::string& method, const std::string& arg,
                                   std::string* output) {
  // Every call reuses one output file in the scratch folder, so the output is read back before the
  // next call.
  const auto out_path = dir_.path() / "dbus-send.out";
  auto out = kest_platform::File::create(out_path);
  if (!out) return false;
  kest_platform::SpawnOptions send;
  send.program = "dbus-send";
  send.search_path = true;
  send.args = {"--bus=" + address_,
               "--print-reply",
               "--reply-timeout=5000",
               "--dest=" + dest,
               object,
               method,
               arg};
  send.in = kest_platform::Stdio::null();
  send.out = kest_platform::Stdio::to(*out);
  send.err = kest_platform::Stdio::to(*out);
  auto child = kest_platform::spawn(send);
  if (!child) return false;
  auto code = child->wait();
  if (output != nullptr) *output = read_text(out_path);
  // True only when waiting succeeds and the tool exited with status 0; output is filled whenever
  // the tool ran, whatever its status.
  return code && *code == std::optional<std::int32_t>(0);
}

bool KeyringSession::lock_default_collection() {
  std::string reply;
  if (!run_dbus_send("org.freedesktop.secrets", "/org/freedesktop/secrets",
                     "org.freedesktop.Secret.Service.ReadAlias", "string:default", &reply)) {
    return false;
  }
  // A reply line looks like object path "/org/freedesktop/secrets/collection/login"; 13 is the
  // length of the searched prefix, so begin lands on the first slash.
  const auto at = reply.find("object path \"");
  if (at == std::string::npos) return false;
  const auto begin = at + 13;
  const auto end = reply.find('"', begin);
  const std::string path = reply.substr(begin, end - begin);
  // ReadAlias answers "/" when no collection has the alias, so there is nothing to lock.
  if (path == "/") return false;
  return run_dbus_send("org.freedesktop.secrets", "/org/freedesktop/secrets",
                       "org.freedesktop.Secret.Service.Lock", "array:objpath:" + path);
}

void KeyringSession::freeze() {
  // SIGSTOP cannot be caught, so the keyring keeps its bus name but answers nothing until thaw
  // sends SIGCONT.
  if (keyring_.valid()) ::kill(static_cast<pid_t>(keyring_.id()), SIGSTOP);
}

void KeyringSession::thaw() {
  if (keyring_.valid()) ::kill(static_cast<pid_t>(keyring_.id()), SIGCONT);
}

}  // namespace kest_test
