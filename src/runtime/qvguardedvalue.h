#pragma once
// A single value shared between threads: every read hands out a copy taken
// under the value's own lock, every write replaces the value under it.
//
// Used for the text fields of the configuration record and the login
// information, which the application's thread may change while core threads
// read them.

#include <mutex>
#include <string>
#include <utility>

namespace quorvel {

template <class T>
class QVGuardedValue {
public:
    QVGuardedValue() = default;
    QVGuardedValue(T value) : mValue(std::move(value)) {}  // NOLINT: implicit by design
    QVGuardedValue(const QVGuardedValue& other) : mValue(other.get()) {}
    QVGuardedValue& operator=(const QVGuardedValue& other) {
        if (this != &other) set(other.get());
        return *this;
    }
    QVGuardedValue& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    // A copy of the current value.
    T get() const {
        std::lock_guard<std::mutex> g(mMutex);
        return mValue;
    }
    operator T() const { return get(); }  // NOLINT: implicit by design

    void set(T value) {
        std::lock_guard<std::mutex> g(mMutex);
        mValue = std::move(value);
    }

    // Runs `f` on the value while holding the lock (for read-modify-write steps).
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard<std::mutex> g(mMutex);
        return f(mValue);
    }
    template <class F>
    decltype(auto) with(F&& f) const {
        std::lock_guard<std::mutex> g(mMutex);
        return f(mValue);
    }

private:
    mutable std::mutex mMutex;
    T mValue{};
};

// A text field that is read and written from several threads.
class QVGuardedString : public QVGuardedValue<std::string> {
public:
    using QVGuardedValue<std::string>::QVGuardedValue;
    using QVGuardedValue<std::string>::operator=;
    QVGuardedString(const char* text) : QVGuardedValue<std::string>(std::string(text ? text : "")) {}  // NOLINT
    QVGuardedString& operator=(const char* text) {
        set(text ? text : "");
        return *this;
    }

    bool empty() const {
        return with([](const std::string& s) { return s.empty(); });
    }
    bool operator==(const std::string& other) const {
        return with([&](const std::string& s) { return s == other; });
    }
};

}  // namespace quorvel
