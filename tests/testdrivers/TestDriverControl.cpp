#include "TestDriverControl.h"

#include <deque>
#include <map>
#include <mutex>
#include <utility>

namespace testdrv {
namespace {

struct Script {
    std::map<Entry, int32_t> results;
    int32_t initHandle = 0x5A5A;
    int32_t doneHandle = 0;
    std::map<int32_t, std::string> errorTexts;
    SendReply defaultReply;
    std::deque<SendReply> queued;
    SendHandler handler;
    std::vector<Call> log;
};

// Libraries are loaded and unloaded while a test runs, and their load/unload hooks record here,
// so the state must outlive any static destruction order question: it is never destroyed.
std::mutex& Lock() {
    static auto* m = new std::mutex;
    return *m;
}
Script& State() {
    static auto* s = new Script;
    return *s;
}

} // namespace

SendReply QuilinkReply(int32_t firstByte, std::vector<int32_t> cells) {
    SendReply r;
    r.firstByte = firstByte;
    r.cells = std::move(cells);
    return r;
}

// The count is separate from the data, so a reply can claim a length it does not have. A count of
// 300 becomes cells 1 and 44; -1 becomes 0 and -1, as division truncates toward zero.
SendReply ModbusReply(int32_t firstByte, std::vector<int32_t> data, int32_t count) {
    SendReply r;
    // Not masked to bytes: cell 2 × 256 + cell 3 gives back any count, a negative one too.
    r.cells = {0, 69, count / 256, count % 256, 0, 0, 0, firstByte};
    r.cells.insert(r.cells.end(), data.begin(), data.end());
    return r;
}

SendReply ModbusReply(int32_t firstByte, std::vector<int32_t> data) {
    // Read before data is moved from, since the order in which the call's arguments are evaluated
    // is not fixed.
    const auto n = static_cast<int32_t>(data.size());
    return ModbusReply(firstByte, std::move(data), n);
}

SendReply FailedReply(int32_t result, int32_t status) {
    SendReply r;
    r.result = result;
    r.status = status;
    return r;
}

void Reset() {
    std::lock_guard g(Lock());
    // This drops the handler, the queue and the log too, so scripting has to come after it.
    State() = Script{};
}

void SetResult(Entry entry, int32_t result) {
    std::lock_guard g(Lock());
    // The result of a send travels in the default reply, so a handler or a queued reply takes
    // precedence and a later SetSendReply replaces it.
    if (entry == Entry::Send)
        State().defaultReply.result = result;
    else
        State().results[entry] = result;
}

void SetInitHandle(int32_t handle) {
    std::lock_guard g(Lock());
    State().initHandle = handle;
}

void SetDoneHandle(int32_t handle) {
    std::lock_guard g(Lock());
    State().doneHandle = handle;
}

void SetErrorText(int32_t code, const std::string& cp1250) {
    std::lock_guard g(Lock());
    State().errorTexts[code] = cp1250;
}

void SetSendReply(const SendReply& reply) {
    std::lock_guard g(Lock());
    State().defaultReply = reply;
}

void QueueSendReply(const SendReply& reply) {
    std::lock_guard g(Lock());
    State().queued.push_back(reply);
}

void SetSendHandler(SendHandler handler) {
    std::lock_guard g(Lock());
    State().handler = std::move(handler);
}

// Returns a copy, which the caller can walk without the lock while libraries go on recording.
std::vector<Call> Calls() {
    std::lock_guard g(Lock());
    return State().log;
}

std::vector<Call> Calls(Entry entry) {
    std::lock_guard g(Lock());
    std::vector<Call> out;
    for (const Call& c : State().log)
        if (c.entry == entry)
            out.push_back(c);
    return out;
}

void ClearCalls() {
    std::lock_guard g(Lock());
    State().log.clear();
}

namespace lib {

void Record(const Call& call) {
    std::lock_guard g(Lock());
    State().log.push_back(call);
}

int32_t Result(Entry entry) {
    std::lock_guard g(Lock());
    const auto it = State().results.find(entry);
    return it == State().results.end() ? 0 : it->second;
}

int32_t InitHandle() {
    std::lock_guard g(Lock());
    return State().initHandle;
}

int32_t DoneHandle() {
    std::lock_guard g(Lock());
    return State().doneHandle;
}

std::string ErrorText(const std::string& prefix, int32_t code) {
    std::lock_guard g(Lock());
    const auto it = State().errorTexts.find(code);
    if (it != State().errorTexts.end())
        return it->second;
    return prefix + " chyba " + std::to_string(code);
}

SendReply Answer(const Call& call) {
    SendHandler handler;
    {
        std::lock_guard g(Lock());
        Script& s = State();
        // Queued replies stay untouched while a handler is set and are used again once it is
        // cleared.
        if (!s.handler) {
            if (s.queued.empty())
                return s.defaultReply;
            SendReply r = std::move(s.queued.front());
            s.queued.pop_front();
            return r;
        }
        // Copied, so that replacing the handler during the call does not destroy the function
        // being run.
        handler = s.handler;
    }
    // Outside the lock: a handler may script or read the log itself.
    return handler(call);
}

} // namespace lib
} // namespace testdrv
