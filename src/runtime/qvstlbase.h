#pragma once
// Standard containers held together with a recursive mutex.
//
// A single operation locks the mutex for its own duration. A caller that needs
// several steps to act as one (look up, then use the entry) locks the same
// mutex around them with lock()/unlock() or a std::lock_guard on mutex().
// Copying locks the source.

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace quorvel {

class QVSTLBase {
public:
    QVSTLBase() = default;
    QVSTLBase(const QVSTLBase&) {}
    QVSTLBase& operator=(const QVSTLBase&) { return *this; }
    virtual ~QVSTLBase() = default;

    void lock() const { mMutex.lock(); }
    void unlock() const { mMutex.unlock(); }
    std::recursive_mutex& mutex() const { return mMutex; }

protected:
    mutable std::recursive_mutex mMutex;
};

template <class Container>
class QVGuarded : public QVSTLBase {
public:
    using container_type = Container;
    using Guard = std::lock_guard<std::recursive_mutex>;

    QVGuarded() = default;
    QVGuarded(const QVGuarded& other) : QVSTLBase() {
        Guard g(other.mMutex);
        mData = other.mData;
    }
    QVGuarded& operator=(const QVGuarded& other) {
        if (this == &other) return *this;
        Container copy = other.snapshot();
        Guard g(mMutex);
        mData = std::move(copy);
        return *this;
    }
    explicit QVGuarded(Container data) : mData(std::move(data)) {}

    size_t size() const { Guard g(mMutex); return mData.size(); }
    bool empty() const { Guard g(mMutex); return mData.empty(); }
    void clear() { Guard g(mMutex); mData.clear(); }

    // A copy of the contents taken under the lock.
    Container snapshot() const { Guard g(mMutex); return mData; }

    // Runs `f` on the contents while holding the lock.
    template <class F>
    decltype(auto) with(F&& f) { Guard g(mMutex); return f(mData); }
    template <class F>
    decltype(auto) with(F&& f) const { Guard g(mMutex); return f(mData); }

    // Direct access; the caller holds the lock for as long as it uses the result.
    Container& unsafe() { return mData; }
    const Container& unsafe() const { return mData; }

protected:
    Container mData;
};

template <class K, class V, class Compare = std::less<K>>
class QVMap : public QVGuarded<std::map<K, V, Compare>> {
    using Base = QVGuarded<std::map<K, V, Compare>>;
    using typename Base::Guard;

public:
    using Base::Base;

    // Inserts or replaces.
    void set(const K& key, V value) { Guard g(this->mMutex); this->mData[key] = std::move(value); }
    // Inserts unless present; true when inserted.
    bool insert(const K& key, V value) { Guard g(this->mMutex); return this->mData.emplace(key, std::move(value)).second; }
    bool contains(const K& key) const { Guard g(this->mMutex); return this->mData.count(key) > 0; }
    // Copies the value out; false when absent.
    bool get(const K& key, V& out) const {
        Guard g(this->mMutex);
        auto it = this->mData.find(key);
        if (it == this->mData.end()) return false;
        out = it->second;
        return true;
    }
    // The value, or `fallback` when absent.
    V value(const K& key, V fallback = V()) const {
        Guard g(this->mMutex);
        auto it = this->mData.find(key);
        return it == this->mData.end() ? fallback : it->second;
    }
    size_t erase(const K& key) { Guard g(this->mMutex); return this->mData.erase(key); }
    std::vector<K> keys() const {
        Guard g(this->mMutex);
        std::vector<K> out;
        out.reserve(this->mData.size());
        for (const auto& kv : this->mData) out.push_back(kv.first);
        return out;
    }
    std::vector<V> values() const {
        Guard g(this->mMutex);
        std::vector<V> out;
        out.reserve(this->mData.size());
        for (const auto& kv : this->mData) out.push_back(kv.second);
        return out;
    }
};

template <class T, class Compare = std::less<T>>
class QVSet : public QVGuarded<std::set<T, Compare>> {
    using Base = QVGuarded<std::set<T, Compare>>;
    using typename Base::Guard;

public:
    using Base::Base;

    bool insert(const T& v) { Guard g(this->mMutex); return this->mData.insert(v).second; }
    size_t erase(const T& v) { Guard g(this->mMutex); return this->mData.erase(v); }
    bool contains(const T& v) const { Guard g(this->mMutex); return this->mData.count(v) > 0; }
    std::vector<T> items() const {
        Guard g(this->mMutex);
        return std::vector<T>(this->mData.begin(), this->mData.end());
    }
};

template <class T>
class QVVector : public QVGuarded<std::vector<T>> {
    using Base = QVGuarded<std::vector<T>>;
    using typename Base::Guard;

public:
    using Base::Base;

    void push_back(T v) { Guard g(this->mMutex); this->mData.push_back(std::move(v)); }
    // Copies the element out; false when out of range.
    bool at(size_t index, T& out) const {
        Guard g(this->mMutex);
        if (index >= this->mData.size()) return false;
        out = this->mData[index];
        return true;
    }
    void assign(std::vector<T> v) { Guard g(this->mMutex); this->mData = std::move(v); }
    // Removes every element equal to `v`; returns how many.
    size_t remove(const T& v) {
        Guard g(this->mMutex);
        size_t before = this->mData.size();
        std::erase(this->mData, v);
        return before - this->mData.size();
    }
};

}  // namespace quorvel
