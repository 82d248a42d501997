#pragma once
// Ownership on the GTK backend's main thread: references of GLib's reference-counted values, and
// signal handlers whose data is their owner.

#include <glib-object.h>

#include <memory>
#include <utility>
#include <vector>

namespace kest_shell::gtk {

// Holds one reference of a reference-counted GLib value and drops it with `Unref` when it goes.
template <class T, void (*Unref)(T*)>
class Ref {
 public:
  Ref() = default;
  // Takes over a reference that the caller holds (a new value, a result it owns).
  explicit Ref(T* value) noexcept : value_(value) {}
  Ref(Ref&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = std::exchange(other.value_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  T* get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != nullptr; }
  // Gives the reference up without dropping it.
  T* release() noexcept { return std::exchange(value_, nullptr); }
  void reset() noexcept {
    if (value_ != nullptr) Unref(std::exchange(value_, nullptr));
  }

 private:
  T* value_ = nullptr;
};

template <class T>
void unref_object(T* object) {
  g_object_unref(object);
}

// One reference of a GObject.
template <class T>
using ObjectRef = Ref<T, &unref_object<T>>;

// A reference of its own to `object`, beside the one its caller has.
template <class T>
ObjectRef<T> share(T* object) {
  return ObjectRef<T>(static_cast<T*>(g_object_ref(object)));
}

// Signal handlers whose data belongs to the holder: each one still connected is disconnected
// when the holder goes, so that no handler runs after its data is gone. The instances are held
// weakly: one finalized or disposed before that has dropped its handlers itself.
class Signals {
 public:
  Signals() = default;
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;
  ~Signals() {
    for (const auto& connection : connections_) {
      if (gpointer instance = g_weak_ref_get(&connection->instance)) {
        if (g_signal_handler_is_connected(instance, connection->id)) {
          g_signal_handler_disconnect(instance, connection->id);
        }
        g_object_unref(instance);
      }
      g_weak_ref_clear(&connection->instance);
    }
  }

  void connect(gpointer instance, const char* signal, GCallback handler, gpointer data) {
    // Each connection stays where it was made: a weak reference cannot move.
    auto connection = std::make_unique<Connection>();
    g_weak_ref_init(&connection->instance, instance);
    connection->id = g_signal_connect(instance, signal, handler, data);
    connections_.push_back(std::move(connection));
  }

 private:
  struct Connection {
    GWeakRef instance;
    gulong id = 0;
  };
  std::vector<std::unique_ptr<Connection>> connections_;
};

}  // namespace kest_shell::gtk
