#pragma once

#include <glib-object.h>

#include <utility>

namespace tolvar::shell {

// Owns one reference to a GObject: released once, when the owner goes. Move-only, so a reference
// is never dropped twice or forgotten.
template <class T> class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (what a *_new function returns). A floating reference
    // is sunk, so the owner holds a full one either way.
    static GObjectPtr adopt(T* object) {
        if (object != nullptr && g_object_is_floating(object))
            g_object_ref_sink(object);
        return GObjectPtr(object);
    }
    // Adds a reference of its own to an object someone else owns.
    static GObjectPtr ref(T* object) {
        return GObjectPtr(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
    }

    GObjectPtr(const GObjectPtr&) = delete;
    GObjectPtr& operator=(const GObjectPtr&) = delete;
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        if (this != &other)
            reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    ~GObjectPtr() { reset(); }

    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    void reset(T* object = nullptr) noexcept {
        if (T* old = std::exchange(object_, object))
            g_object_unref(old);
    }

  private:
    explicit GObjectPtr(T* object) : object_(object) {}
    T* object_ = nullptr;
};

} // namespace tolvar::shell
