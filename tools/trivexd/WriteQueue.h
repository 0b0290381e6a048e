// Writes to a module, queued for the poller of its line, which serves them between two polls and
// answers each exactly once: done, a driver or module error, a read-back that differed, busy (the
// module's queue is full), expired (it waited past its deadline and was not sent), or stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace trivexd {

enum class WriteKind {
    RunBits,     // counters in mask start (bit set in value) or stop (bit clear)
    Clear,       // clear the counters in mask
    Preset,      // counter `counter` := value
    Negation,    // input negation mask := value
    StatusClear, // clear the status register
};

struct WriteOp {
    WriteKind kind = WriteKind::StatusClear;
    uint32_t mask = 0;
    uint32_t value = 0;
    int counter = 0;
    bool operator==(const WriteOp&) const = default;
};

enum class WriteOutcome {
    Done,
    DriverError,      // an exchange failed: status and text say why
    ReadBackMismatch, // the module took the write but reads back another value
    Stopped,          // the gateway is stopping; nothing (further) was sent
    Busy,             // the module already had its limit of requests waiting; nothing was sent
    Expired,          // the request waited past its deadline; nothing was sent
};

// Requests one module may have waiting, unless its configuration says otherwise.
inline constexpr std::size_t kDefaultWriteQueue = 16;

struct WriteResult {
    WriteOutcome outcome = WriteOutcome::Stopped;
    uint8_t status = 0;
    std::string text;
};

struct WriteRequest {
    std::size_t module = 0;   // index in the configuration
    std::vector<WriteOp> ops; // carried out in order; the first failure ends the request
    std::function<void(const WriteResult&)> done;
    // Not sent once this has passed; the line's poller sets it when the request is submitted.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

class WriteQueue {
  public:
    // False, and the request is answered at once: Stopped once the queue is closed, Busy when its
    // module already has limit requests waiting.
    bool Push(WriteRequest request, std::size_t limit = kDefaultWriteQueue);
    // The next request, if any.
    bool TryPop(WriteRequest& request);
    // Waits until a request is queued, the queue is closed or the deadline passes.
    void WaitUntil(std::chrono::steady_clock::time_point deadline);
    // Refuses further requests and answers those still queued with Stopped.
    void Close();
    bool Closed() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WriteRequest> queue_;
    bool closed_ = false;
};

} // namespace trivexd
