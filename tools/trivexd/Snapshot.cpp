#include "Snapshot.h"

#include <limits>

namespace trivexd {

uint32_t AgeMs(Clock::time_point then, Clock::time_point now) {
    if (then == Clock::time_point{})
        return std::numeric_limits<uint32_t>::max();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
    if (ms < 0)
        return 0;
    if (ms >= std::numeric_limits<uint32_t>::max())
        return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(ms);
}

SnapshotStore::SnapshotStore(std::size_t modules) {
    for (std::size_t i = 0; i < modules; ++i)
        slots_.push_back(std::make_unique<Slot>());
}

ModuleSnapshot SnapshotStore::Get(std::size_t module) const {
    const Slot& slot = *slots_.at(module);
    std::lock_guard lock(slot.mutex);
    return slot.snapshot;
}

void SnapshotStore::Update(std::size_t module, const std::function<void(ModuleSnapshot&)>& change) {
    Slot& slot = *slots_.at(module);
    ModuleSnapshot copy;
    {
        std::lock_guard lock(slot.mutex);
        change(slot.snapshot);
        ++slot.snapshot.generation;
        if (observers_.empty())
            return;
        copy = slot.snapshot;
    }
    for (const Observer& o : observers_)
        o(module, copy);
}

void SnapshotStore::AddObserver(Observer observer) {
    observers_.push_back(std::move(observer));
}

} // namespace trivexd
