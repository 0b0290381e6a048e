/*
 * Plays scripted peer input through the kdrv::Transport interface. UseScript must set the script
 * before the first Send or Receive; OpenSerial and OpenUdp create transports that differ only in
 * the datagram flag. The read position lives in the shared script, so a newly opened transport
 * continues where the last one stopped.
 */
#include "ScriptedTransport.h"

#include "Codes.h"
#include "Transport.h"

#include <algorithm>
#include <cstring>

namespace fuzzdrv {

namespace {

// Borrowed, not owned; Send and Receive dereference it without a null check.
Script* g_script = nullptr;

class ScriptedTransport final : public kdrv::Transport {
  public:
    explicit ScriptedTransport(bool datagram) : datagram_(datagram) {}

    bool IsDatagram() const override { return datagram_; }
    int32_t Configure(int32_t, kdrv::Parity, int) override { return kdrv::Ok; }
    // Leaves the script untouched, so a discard uses up no steps.
    bool Discard(kdrv::Clock::time_point) override { return false; }

    int32_t Send(const uint8_t* data, size_t size, kdrv::Clock::time_point) override {
        g_script->sent.insert(g_script->sent.end(), data, data + size);
        return kdrv::Ok;
    }

    // A step never ends late: the wait it stands for ends at its deadline, in silence.
    int32_t Receive(uint8_t* buffer, size_t max, size_t* got, kdrv::Clock::time_point) override {
        Script& s = *g_script;
        // Counted before any return, so silent waits count towards the fuzz target's limit too.
        ++s.receives;
        *got = 0;
        if (s.next >= s.steps.size()) {
            return kdrv::ReplyTimeout;
        }
        const std::vector<uint8_t>& step = s.steps[s.next];
        if (step.empty()) {
            // Without this advance, the steps behind a silence would never be reached.
            ++s.next;
            return kdrv::ReplyTimeout;
        }
        if (datagram_) {
            // An oversized datagram is cut but reported as max + 1: with max 256, a 300-byte step
            // copies 256 bytes and sets *got to 257.
            std::memcpy(buffer, step.data(), std::min(step.size(), max));
            *got = step.size() > max ? max + 1 : step.size();
            ++s.next;
            return kdrv::Ok;
        }
        // A chunk may span several calls: 10 bytes with max 4 arrive as 4, 4 and 2.
        const size_t n = std::min(step.size() - s.offset, max);
        std::memcpy(buffer, step.data() + s.offset, n);
        *got = n;
        s.offset += n;
        if (s.offset == step.size()) {
            ++s.next;
            s.offset = 0;
        }
        return kdrv::Ok;
    }

  private:
    bool datagram_;
};

} // namespace

void UseScript(Script* script) {
    g_script = script;
}

} // namespace fuzzdrv

namespace kdrv {

int32_t OpenSerial(const std::string&, std::unique_ptr<Transport>* out) {
    *out = std::make_unique<fuzzdrv::ScriptedTransport>(false);
    return Ok;
}

int32_t OpenUdp(const char*, int32_t, std::unique_ptr<Transport>* out) {
    *out = std::make_unique<fuzzdrv::ScriptedTransport>(true);
    return Ok;
}

} // namespace kdrv
