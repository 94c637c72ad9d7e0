#pragma once
// The one live object per group or chat-room id, shared by the group and chat-room managers.
//
// The map holds its objects weakly. A released object leaves an expired entry behind; the map is
// swept whenever it has grown to twice its size after the last sweep (at least
// kMucIdentitySweepMinimum entries), so ids that are looked up once (notices for random ids, long
// public lists) cannot make it grow without end.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "src/runtime/qvstlbase.h"

namespace quorvel {

// Entries below which the identity map is not swept.
inline constexpr size_t kMucIdentitySweepMinimum = 256;

template <typename T>
class QVMucIdentity {
public:
    using Map = QVMap<std::string, std::weak_ptr<T>>;

    // The live object of `id`, made (and registered) when none is alive.
    std::shared_ptr<T> get(const std::string& id) {
        std::lock_guard<std::recursive_mutex> g(mMap.mutex());
        auto& map = mMap.unsafe();
        auto it = map.find(id);
        if (it != map.end()) {
            if (auto live = it->second.lock()) return live;
            map.erase(it);
        }
        if (map.size() >= mSweepAt) sweepLocked();
        auto object = std::make_shared<T>(id);
        map.emplace(id, object);
        return object;
    }

    // Drops the entries whose objects are gone.
    void sweep() {
        std::lock_guard<std::recursive_mutex> g(mMap.mutex());
        sweepLocked();
    }

    // Forgets every entry; the objects are released by the caller, outside the lock.
    typename Map::container_type take() {
        typename Map::container_type taken;
        std::lock_guard<std::recursive_mutex> g(mMap.mutex());
        taken.swap(mMap.unsafe());
        mSweepAt = kMucIdentitySweepMinimum;
        return taken;
    }

    size_t size() const { return mMap.size(); }
    // The map itself, for the database's loaders that register the objects they make.
    Map& map() { return mMap; }

private:
    void sweepLocked() {
        auto& map = mMap.unsafe();
        std::erase_if(map, [](const auto& entry) { return entry.second.expired(); });
        mSweepAt = std::max(kMucIdentitySweepMinimum, map.size() * 2);
    }

    Map mMap;
    size_t mSweepAt = kMucIdentitySweepMinimum;
};

}  // namespace quorvel
