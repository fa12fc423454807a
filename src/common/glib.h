#pragma once
// GLib glue: owners for GLib and GObject values, so a reference or an error is given back on every
// path without a call written for it, and functions handed to a main context's thread. GLib,
// GObject and GIO only: the headless program links this too, so no toolkit type appears here.
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <utility>

namespace zt::glib {

// How a counted type takes and gives back a reference. GObject types use the default; other counted
// GLib types need their own entry (below, or in a library above for its own types), since the
// default would hand them to g_object_unref.
template <typename T>
struct RefTraits {
  static void ref(T* p) { g_object_ref(p); }
  static void unref(T* p) { g_object_unref(p); }
};
#define ZT_GLIB_REF_TRAITS(Type, ref_fn, unref_fn)              \
  template <>                                                   \
  struct RefTraits<Type> {                                      \
    static void ref(Type* p) { ref_fn(p); }                     \
    static void unref(Type* p) { unref_fn(p); }                 \
  }
ZT_GLIB_REF_TRAITS(GVariant, g_variant_ref, g_variant_unref);
ZT_GLIB_REF_TRAITS(GBytes, g_bytes_ref, g_bytes_unref);
ZT_GLIB_REF_TRAITS(GMainContext, g_main_context_ref, g_main_context_unref);
ZT_GLIB_REF_TRAITS(GMainLoop, g_main_loop_ref, g_main_loop_unref);
ZT_GLIB_REF_TRAITS(GSource, g_source_ref, g_source_unref);
ZT_GLIB_REF_TRAITS(GUri, g_uri_ref, g_uri_unref);
ZT_GLIB_REF_TRAITS(GDBusNodeInfo, g_dbus_node_info_ref, g_dbus_node_info_unref);

// One reference to a counted value, given back when the owner goes. Move-only. Whether the owner
// takes over a reference the caller already holds (`adopt`, for "transfer full" results) or takes
// a new one (`retain`, for borrowed pointers) is spelled out at each place, since mixing them up is
// exactly the fault this type exists to prevent. A floating reference is sunk first
// (g_object_ref_sink, g_variant_ref_sink), then adopted.
template <typename T>
class Ref {
 public:
  Ref() = default;
  static Ref adopt(T* p) { return Ref(p); }
  static Ref retain(T* p) {
    if (p) RefTraits<T>::ref(p);
    return Ref(p);
  }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (for an API that takes it over).
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  // Gives back the reference held, then adopts `p`.
  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) RefTraits<T>::unref(old);
  }

 private:
  explicit Ref(T* p) : p_(p) {}
  T* p_ = nullptr;
};

template <typename T>
Ref<T> adopt(T* p) {
  return Ref<T>::adopt(p);
}
template <typename T>
Ref<T> retain(T* p) {
  return Ref<T>::retain(p);
}

// A value with one owner, freed by `Free`: GError, g_free'd strings, string lists.
template <typename T, auto Free>
class Owned {
 public:
  Owned() = default;
  explicit Owned(T* p) : p_(p) {}
  Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Owned& operator=(Owned&& o) noexcept {
    if (this != &o) reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) {
    if (T* old = std::exchange(p_, p)) Free(old);
  }
  // For an out-parameter (GError**, gchar**): frees what is held and lends the slot.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

using OwnedError = Owned<GError, g_error_free>;
using OwnedString = Owned<char, g_free>;
using OwnedStrv = Owned<char*, g_strfreev>;

// The error's message, or "unknown error" when a call failed without one.
inline std::string message(const OwnedError& e) { return e ? e->message : "unknown error"; }
// The string's text, empty for none.
inline std::string text(const OwnedString& s) { return s ? s.get() : ""; }

// Runs `fn` on the thread that runs `context` (nullptr: the global default context): at once when
// the calling thread owns the context (or, it being its thread-default, can take it), otherwise
// from an idle source at default priority. `fn` is freed after it ran, or, if the context goes
// away first, when its source is destroyed without running it.
void invoke_on(GMainContext* context, std::function<void()> fn);

// Posting onto one context's thread, with a start and an end: before `open` and after `close`
// nothing is accepted, and a function accepted but not yet run when `close` returns never runs
// (it is still freed). So an owner that closes its poster before it goes is never called after.
class Poster {
 public:
  // What `close` does with functions accepted but not yet run.
  enum class Leftovers { Drop, Run };

  Poster();
  ~Poster() { close(); }
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  // Starts accepting for `context` (nullptr: the global default), holding a reference to it.
  // Once only: a poster that was opened, or closed, stays as it is.
  void open(GMainContext* context);
  // Hands `fn` to the context's thread (see invoke_on); false, and `fn` dropped, when not open.
  bool post(std::function<void()> fn);
  // Stops accepting and waits for posts under way on other threads. `run` then runs what is queued
  // (on the owning thread only; elsewhere it is dropped). A function running on another thread
  // is waited for; one running on this thread (close called from inside it) is not.
  void close(Leftovers leftovers = Leftovers::Drop);

  struct State;  // glib.cpp; named here for the jobs it hands out

 private:
  std::shared_ptr<State> state_;
};

// A thread that runs a main context of its own, for signal handlers and watches of a part that
// lives without the program's main loop (the headless run has none). It sleeps until a source is
// ready: no periodic wake-up.
class LoopThread {
 public:
  // `name` is the thread's name as the system shows it (at most 15 bytes).
  explicit LoopThread(const char* name);
  // Ends the loop and joins the thread; sources still attached are destroyed with the context.
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  GMainContext* context() const { return context_.get(); }
  // Runs `fn` on the thread and waits for it (at once when called from the thread itself).
  void run_sync(const std::function<void()>& fn);

 private:
  Ref<GMainContext> context_;
  Ref<GMainLoop> loop_;
  GThread* thread_ = nullptr;
};

}  // namespace zt::glib
