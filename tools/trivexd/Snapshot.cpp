/*
 * Keeps one slot per module. The table lock covers finding, claiming or freeing a slot, and the
 * slot's own mutex covers its snapshot. Update makes every change, the emptying in Release
 * included, and hands observers a copy once the mutex is free.
 */
#include "Snapshot.h"

#include <limits>

namespace trivexd {

SnapshotStore::SnapshotStore(std::size_t modules) {
    for (std::size_t i = 0; i < modules; ++i)
        slots_.push_back(std::make_unique<Slot>());
}

std::size_t SnapshotStore::Size() const {
    std::shared_lock lock(slotsMutex_);
    return slots_.size();
}

SnapshotStore::Slot& SnapshotStore::At(std::size_t module) const {
    std::shared_lock lock(slotsMutex_);
    // The reference outlives the lock because growth moves only the pointers and no slot is
    // erased. An index past the end throws std::out_of_range.
    return *slots_.at(module);
}

ModuleSnapshot SnapshotStore::Get(std::size_t module) const {
    const Slot& slot = At(module);
    std::lock_guard lock(slot.mutex);
    return slot.snapshot;
}

void SnapshotStore::Update(std::size_t module, const std::function<void(ModuleSnapshot&)>& change) {
    Slot& slot = At(module);
    ModuleSnapshot copy;
    {
        std::lock_guard lock(slot.mutex);
        change(slot.snapshot);
        if (observers_.empty())
            return;
        copy = slot.snapshot;
    }
    for (const Observer& o : observers_)
        o(module, copy);
}

std::size_t SnapshotStore::Acquire() {
    std::unique_lock lock(slotsMutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i]->used) {
            slots_[i]->used = true;
            return i;
        }
    }
    slots_.push_back(std::make_unique<Slot>());
    return slots_.size() - 1;
}

void SnapshotStore::Release(std::size_t module) {
    // Observers hear of the empty slot, so that nothing of the module it held stays shown.
    Update(module, [](ModuleSnapshot& s) { s = ModuleSnapshot{}; });
    // Freed only after the reset, so that Acquire cannot hand out a slot still being emptied.
    std::unique_lock lock(slotsMutex_);
    slots_.at(module)->used = false;
}

void SnapshotStore::AddObserver(Observer observer) {
    observers_.push_back(std::move(observer));
}

} // namespace trivexd
