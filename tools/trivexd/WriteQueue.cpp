/*
 * A first-in, first-out queue under one mutex, with a condition variable to wake the waiting
 * poller. Callbacks run after the mutex is released, so one may call back into the queue without
 * deadlock.
 */
#include "WriteQueue.h"

#include <algorithm>

namespace trivexd {

bool WriteQueue::Push(WriteRequest request, std::size_t limit) {
    WriteResult refusal{WriteOutcome::Stopped, 0, "brána se zastavuje"};
    {
        std::lock_guard lock(mutex_);
        // Only this module's requests count: with a limit of 16, its 17th waiting request is
        // refused while another module's still enters.
        const auto waiting = static_cast<std::size_t>(std::count_if(
            queue_.begin(), queue_.end(), [&](const WriteRequest& r) { return r.module == request.module; }));
        if (!closed_ && waiting < limit) {
            queue_.push_back(std::move(request));
            cv_.notify_all();
            return true;
        }
        if (!closed_)
            refusal = {WriteOutcome::Busy, 0, "fronta zápisů modulu je plná"};
    }
    // The request is still whole here, as only the accepted path moves from it.
    if (request.done)
        request.done(refusal);
    return false;
}

bool WriteQueue::TryPop(WriteRequest& request) {
    std::lock_guard lock(mutex_);
    if (queue_.empty())
        return false;
    request = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void WriteQueue::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); });
}

void WriteQueue::Close() {
    std::deque<WriteRequest> left;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Taking the whole queue under the lock leaves TryPop nothing to answer twice.
        left.swap(queue_);
        cv_.notify_all();
    }
    for (WriteRequest& r : left)
        if (r.done)
            r.done({WriteOutcome::Stopped, 0, "brána se zastavuje"});
}

bool WriteQueue::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace trivexd
