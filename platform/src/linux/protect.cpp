// Linux per-user protection: a random 256-bit key kept in the Secret Service, data sealed with
// XChaCha20-Poly1305.
//
// Sealed layout: the 4-byte header FF 'K' 'P' 01, a 24-byte random nonce, then the ciphertext
// with its 16-byte tag; the header is the additional data, so it cannot be swapped either.
// 0xFF never occurs in UTF-8, so no text file can be mistaken for sealed data.
//
// Each Secret Service call is bounded by a 2 s cancellable: a service that holds its bus name
// but never answers would otherwise stall each call for the D-Bus default of 25 s. A locked
// collection answers searches with nothing and no error, so the lock state is checked first and a
// locked keyring counts as "no key now"; a key is created only when an unlocked default collection
// holds none.
#include "kest_platform/protect.hpp"

#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "kest_platform/try.hpp"

namespace kest_platform {

namespace {

constexpr std::array<std::uint8_t, 4> HEADER{0xFF, 'K', 'P', 0x01};
constexpr std::size_t NONCE_LEN = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t TAG_LEN = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t KEY_LEN = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
static_assert(KEY_LEN == 32);

constexpr auto CALL_TIMEOUT = std::chrono::milliseconds(2000);
constexpr const char* KEY_PURPOSE = "refresh-token-key";
constexpr const char* KEY_LABEL = "Orvo launcher sign-in key";

using Key = std::array<std::uint8_t, KEY_LEN>;

// The key item's schema: our own name plus one attribute that says what the key is for.
const SecretSchema* key_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.orvo.launcher.Key";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = SecretSchemaAttribute{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// A GCancellable that a watchdog thread cancels after CALL_TIMEOUT unless the call ended first.
class Deadline {
 public:
  Deadline() : cancellable_(g_cancellable_new()), watchdog_([this] { watch(); }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const noexcept { return cancellable_; }
  bool expired() const noexcept { return expired_.load(); }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, CALL_TIMEOUT, [this] { return done_; })) {
      expired_.store(true);
      g_cancellable_cancel(cancellable_);
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  GCancellable* cancellable_;
  std::thread watchdog_;
};

// Owns one GObject reference.
template <typename T>
class Ref {
 public:
  explicit Ref(T* p = nullptr) noexcept : p_(p) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() {
    if (p_ != nullptr) g_object_unref(p_);
  }
  T* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_;
};

struct GErrorBox {
  GError* error = nullptr;
  GErrorBox() = default;
  GErrorBox(const GErrorBox&) = delete;
  GErrorBox& operator=(const GErrorBox&) = delete;
  ~GErrorBox() { clear(); }
  void clear() {
    if (error != nullptr) g_error_free(error);
    error = nullptr;
  }
  std::string text(const Deadline& deadline) const {
    if (deadline.expired()) return "the keyring did not answer in time";
    return error != nullptr ? std::string(error->message) : std::string("unknown error");
  }
};

struct KeyLookup {
  std::optional<Key> key;
  std::string unavailable;
};

KeyLookup no_key(std::string why) {
  return KeyLookup{std::nullopt, std::move(why)};
}

// Whether a session bus can be reached at all: its address in the environment, or the socket in
// the user's runtime folder. Without either GLib would try to autolaunch a bus of its own, which
// could only hold an empty keyring.
bool session_bus_known() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != 0) {
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == 0) return false;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Copies the 32-byte key out of one item; none when its secret is missing or malformed.
std::optional<Key> key_of(SecretItem* item) {
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) return std::nullopt;
  gsize len = 0;
  const gchar* data = secret_value_get(value, &len);
  std::optional<Key> key;
  if (data != nullptr && len == KEY_LEN) {
    key.emplace();
    std::memcpy(key->data(), data, KEY_LEN);
  }
  secret_value_unref(value);
  return key;
}

// Searches the collection for our key items. When several exist (two first uses racing), the
// oldest wins, so that every writer converges on one key.
std::expected<std::optional<Key>, std::string> search_key(SecretCollection* collection,
                                                          GHashTable* attributes) {
  Deadline deadline;
  GErrorBox err;
  GList* items = secret_collection_search_sync(
      collection, key_schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      deadline.get(), &err.error);
  if (err.error != nullptr) return std::unexpected(err.text(deadline));
  SecretItem* oldest = nullptr;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (oldest == nullptr || secret_item_get_created(item) < secret_item_get_created(oldest)) {
      oldest = item;
    }
  }
  std::optional<Key> key;
  bool malformed = false;
  if (oldest != nullptr) {
    key = key_of(oldest);
    malformed = !key.has_value();
  }
  g_list_free_full(items, g_object_unref);
  if (malformed) return std::unexpected(std::string("the stored key cannot be read"));
  return key;
}

enum class KeyMode { LookupOnly, CreateIfMissing };

KeyLookup user_key(KeyMode mode) {
  if (!session_bus_known()) return no_key("no session bus");

  // GLib's shared session connection, which libsecret uses (its service proxy cannot be put on
  // a private one). By default it ends the whole process when the bus goes away; a lost keyring
  // must only mean "no key". GLib keeps this one connection for the life of the process.
  GDBusConnection* raw_connection = nullptr;
  {
    Deadline deadline;
    GErrorBox err;
    raw_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.get(), &err.error);
    if (raw_connection == nullptr) {
      return no_key("cannot connect to the session bus: " + err.text(deadline));
    }
  }
  Ref<GDBusConnection> connection(raw_connection);
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);

  SecretService* raw_service = nullptr;
  {
    Deadline deadline;
    GErrorBox err;
    // A service object of our own (not libsecret's process-wide one), dropped after each use.
    raw_service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE,
                                           deadline.get(), &err.error);
    if (raw_service == nullptr) return no_key("no Secret Service: " + err.text(deadline));
  }
  Ref<SecretService> service(raw_service);

  SecretCollection* raw_collection = nullptr;
  {
    Deadline deadline;
    GErrorBox err;
    raw_collection = secret_collection_for_alias_sync(
        service.get(), "default", SECRET_COLLECTION_NONE, deadline.get(), &err.error);
    if (err.error != nullptr) return no_key("no keyring: " + err.text(deadline));
    if (raw_collection == nullptr) return no_key("the keyring has no default collection");
  }
  Ref<SecretCollection> collection(raw_collection);
  if (secret_collection_get_locked(collection.get())) return no_key("the keyring is locked");

  GHashTable* attributes = secret_attributes_build(key_schema(), "purpose", KEY_PURPOSE, nullptr);
  struct AttributesGuard {
    GHashTable* table;
    ~AttributesGuard() { g_hash_table_unref(table); }
  } attributes_guard{attributes};

  auto found = search_key(collection.get(), attributes);
  if (!found) return no_key(found.error());
  if (*found) return KeyLookup{*found, {}};
  if (mode == KeyMode::LookupOnly) return no_key("no key is stored in the keyring");

  Key fresh{};
  randombytes_buf(fresh.data(), fresh.size());
  {
    Deadline deadline;
    GErrorBox err;
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(fresh.data()),
                         static_cast<gssize>(fresh.size()), "application/octet-stream");
    SecretItem* item =
        secret_item_create_sync(collection.get(), key_schema(), attributes, KEY_LABEL, value,
                                SECRET_ITEM_CREATE_NONE, deadline.get(), &err.error);
    secret_value_unref(value);
    sodium_memzero(fresh.data(), fresh.size());
    if (item == nullptr) return no_key("the key cannot be stored: " + err.text(deadline));
    g_object_unref(item);
  }
  // Read back what the keyring now holds, so that racing first uses agree on the oldest key.
  auto stored = search_key(collection.get(), attributes);
  if (!stored) return no_key(stored.error());
  if (!*stored) return no_key("the stored key cannot be found again");
  return KeyLookup{*stored, {}};
}

std::expected<void, IoError> ensure_sodium() {
  static const int status = sodium_init();
  if (status < 0)
    return std::unexpected(IoError::custom(IoKind::Other, "libsodium failed to start"));
  return {};
}

}  // namespace

bool is_protected(std::span<const std::uint8_t> bytes) noexcept {
  return bytes.size() >= HEADER.size() && std::equal(HEADER.begin(), HEADER.end(), bytes.begin());
}

std::expected<Protection, IoError> protect_for_user(std::span<const std::uint8_t> data) {
  KEST_TRY(ensure_sodium());
  KeyLookup lookup = user_key(KeyMode::CreateIfMissing);
  if (!lookup.key) return Protection{std::nullopt, std::move(lookup.unavailable)};

  std::vector<std::uint8_t> out(HEADER.size() + NONCE_LEN + data.size() + TAG_LEN);
  std::copy(HEADER.begin(), HEADER.end(), out.begin());
  std::uint8_t* nonce = out.data() + HEADER.size();
  randombytes_buf(nonce, NONCE_LEN);
  unsigned long long sealed_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + NONCE_LEN, &sealed_len, data.data(), data.size(), HEADER.data(), HEADER.size(),
      nullptr, nonce, lookup.key->data());
  sodium_memzero(lookup.key->data(), lookup.key->size());
  if (rc != 0 || sealed_len != data.size() + TAG_LEN) {
    return std::unexpected(IoError::custom(IoKind::Other, "sealing failed"));
  }
  return Protection{std::move(out), {}};
}

std::expected<std::vector<std::uint8_t>, IoError> unprotect_for_user(
    std::span<const std::uint8_t> data) {
  if (!is_protected(data) || data.size() < HEADER.size() + NONCE_LEN + TAG_LEN) {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "not protected data"));
  }
  KEST_TRY(ensure_sodium());
  KeyLookup lookup = user_key(KeyMode::LookupOnly);
  if (!lookup.key) {
    return std::unexpected(
        IoError::custom(IoKind::NotFound, "the key cannot be had: " + lookup.unavailable));
  }
  const std::uint8_t* nonce = data.data() + HEADER.size();
  const std::uint8_t* sealed = nonce + NONCE_LEN;
  const std::size_t sealed_len = data.size() - HEADER.size() - NONCE_LEN;
  std::vector<std::uint8_t> out(sealed_len - TAG_LEN);
  unsigned long long out_len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      out.data(), &out_len, nullptr, sealed, sealed_len, HEADER.data(), HEADER.size(), nonce,
      lookup.key->data());
  sodium_memzero(lookup.key->data(), lookup.key->size());
  if (rc != 0) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidData, "the protected data does not unseal"));
  }
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace kest_platform
