/*
 * RAII owners for GLib and WebKit values. GObjectPtr and RefPtr each hold one reference, through
 * g_object_ref/unref or a type's own ref/unref pair. A copy adds a reference and a move hands it
 * over, leaving the source empty. GErrorHolder frees a GError and GCharPtr frees a g_free string.
 * SignalConnection disconnects its handler when it goes, unless the object was finalized first.
 */
#pragma once

#include "platform/gtk/gtk_compat.h"

#include <string>
#include <utility>

namespace tovek::gtk {

// Owns one reference of a GObject. `take` adopts a reference the caller already
// owns (a "transfer full" return); `ref` adds one (a "transfer none" pointer).
// Floating references are sunk by `ref_sink`, never silently adopted.
template<typename T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    static GObjectPtr take(T* object) { return GObjectPtr(object); }
    // A null pointer gives an empty holder and no reference is taken.
    static GObjectPtr ref(T* object) { return GObjectPtr(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
    // GLib's ref_sink turns a floating reference into this holder's own, and on an object that is
    // not floating it adds one like `ref`.
    static GObjectPtr ref_sink(T* object) { return GObjectPtr(object ? static_cast<T*>(g_object_ref_sink(object)) : nullptr); }

    GObjectPtr(const GObjectPtr& other) : m_object(other.m_object) { if (m_object) g_object_ref(m_object); }
    GObjectPtr(GObjectPtr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    // Copy-and-swap: `other` is already a copy or a move, so the old object is unreffed when
    // `other` ends, and self-assignment only adds and drops one reference.
    GObjectPtr& operator=(GObjectPtr other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~GObjectPtr() { reset(); }

    void reset()
    {
        // The pointer is cleared before the unref, so code run by a final unref that comes back to
        // this holder finds it empty and does not unref twice.
        if (auto* object = std::exchange(m_object, nullptr))
            g_object_unref(object);
    }
    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    // Private, so a non-empty holder comes only from take, ref or ref_sink, and each of these says
    // whether a reference is added.
    explicit GObjectPtr(T* object) : m_object(object) {}
    T* m_object = nullptr;
};

// Owns a boxed or otherwise ref-counted value through its own ref/unref pair.
template<typename T, T* (*Ref)(T*), void (*Unref)(T*)>
class RefPtr {
public:
    RefPtr() = default;
    static RefPtr take(T* value) { return RefPtr(value); }
    static RefPtr ref(T* value) { return RefPtr(value ? Ref(value) : nullptr); }

    // A copy takes its own reference through `Ref`; an empty source gives an empty copy.
    RefPtr(const RefPtr& other) : m_value(other.m_value ? Ref(other.m_value) : nullptr) {}
    RefPtr(RefPtr&& other) noexcept : m_value(std::exchange(other.m_value, nullptr)) {}
    RefPtr& operator=(RefPtr other) noexcept
    {
        std::swap(m_value, other.m_value);
        return *this;
    }
    ~RefPtr() { reset(); }

    void reset()
    {
        if (auto* value = std::exchange(m_value, nullptr))
            Unref(value);
    }
    T* get() const { return m_value; }
    explicit operator bool() const { return m_value != nullptr; }

private:
    explicit RefPtr(T* value) : m_value(value) {}
    T* m_value = nullptr;
};

using UserScriptPtr = RefPtr<WebKitUserScript, webkit_user_script_ref, webkit_user_script_unref>;
using ScriptReplyPtr = RefPtr<WebKitScriptMessageReply, webkit_script_message_reply_ref, webkit_script_message_reply_unref>;

// A GError that a call may fill; freed when it goes.
class GErrorHolder {
public:
    GErrorHolder() = default;
    GErrorHolder(const GErrorHolder&) = delete;
    GErrorHolder& operator=(const GErrorHolder&) = delete;
    ~GErrorHolder() { g_clear_error(&m_error); }

    // Clears any earlier error first, because GLib calls expect *error to be null on entry. This
    // lets one holder serve several calls in turn.
    GError** out() { g_clear_error(&m_error); return &m_error; }
    explicit operator bool() const { return m_error != nullptr; }
    const GError* get() const { return m_error; }
    // Falls back to fixed text so callers can log without checking for null.
    std::string message() const { return m_error && m_error->message ? m_error->message : "unknown error"; }
    // g_error_matches gives false when no error is held.
    bool matches(GQuark domain, int code) const { return g_error_matches(m_error, domain, code); }

private:
    GError* m_error = nullptr;
};

// A string that GLib allocated and the caller must g_free.
class GCharPtr {
public:
    GCharPtr() = default;
    static GCharPtr take(char* text) { return GCharPtr(text); }
    GCharPtr(const GCharPtr&) = delete;
    GCharPtr& operator=(const GCharPtr&) = delete;
    GCharPtr(GCharPtr&& other) noexcept : m_text(std::exchange(other.m_text, nullptr)) {}
    // The old text goes to `other`, which frees it when it ends.
    GCharPtr& operator=(GCharPtr&& other) noexcept
    {
        std::swap(m_text, other.m_text);
        return *this;
    }
    ~GCharPtr() { g_free(m_text); }

    const char* get() const { return m_text; }
    explicit operator bool() const { return m_text != nullptr; }
    std::string str() const { return m_text ? m_text : ""; }

private:
    explicit GCharPtr(char* text) : m_text(text) {}
    char* m_text = nullptr;
};

// A signal handler connected to an object, disconnected when this goes (so no
// callback reaches a C++ object that is being destroyed).
class SignalConnection {
public:
    SignalConnection() = default;
    SignalConnection(gpointer instance, const char* signal, GCallback callback, gpointer data)
        : m_instance(instance), m_id(g_signal_connect(instance, signal, callback, data))
    {
        // The weak pointer lets GLib null m_instance when the object is finalized, so disconnect()
        // never touches a freed instance.
        g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
    }
    SignalConnection(const SignalConnection&) = delete;
    SignalConnection& operator=(const SignalConnection&) = delete;
    // Members start empty, so the move assignment's disconnect() does nothing here.
    SignalConnection(SignalConnection&& other) noexcept { *this = std::move(other); }
    SignalConnection& operator=(SignalConnection&& other) noexcept
    {
        if (this != &other) {
            disconnect();
            m_instance = other.m_instance;
            m_id = other.m_id;
            if (m_instance) {
                // GLib holds the address of the field it will null, so the registration moves from
                // the source's field to this one. Otherwise finalization would write into a
                // moved-from or destroyed holder.
                g_object_remove_weak_pointer(G_OBJECT(m_instance), &other.m_instance);
                g_object_add_weak_pointer(G_OBJECT(m_instance), &m_instance);
            }
            other.m_instance = nullptr;
            other.m_id = 0;
        }
        return *this;
    }
    ~SignalConnection() { disconnect(); }

    void disconnect()
    {
        if (m_instance) {
            g_signal_handler_disconnect(m_instance, m_id);
            g_object_remove_weak_pointer(G_OBJECT(m_instance), &m_instance);
        }
        m_instance = nullptr;
        m_id = 0;
    }

private:
    gpointer m_instance = nullptr;
    gulong m_id = 0;
};

} // namespace tovek::gtk
