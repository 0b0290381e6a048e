// The small transport interface under the exchange engine: a serial line or a UDP socket. Every
// waiting member takes the deadline of the library call it serves, so that one time budget bounds
// the whole call; nothing here is tied to one platform.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kdrv {

using Clock = std::chrono::steady_clock;

enum class Parity { None = 0, Even = 1, Odd = 2 };

class Transport {
  public:
    virtual ~Transport() = default;

    // A datagram transport hands over one whole datagram per Receive; a stream hands over bytes.
    virtual bool IsDatagram() const = 0;

    // The serial side of the line; a datagram transport accepts any values.
    virtual int32_t Configure(int32_t speed, Parity parity, int stopBits) = 0;

    // Drops what arrived before the request that is about to go out: what is queued now, not what
    // keeps coming, and never past deadline. True when it dropped anything it could see.
    virtual bool Discard(Clock::time_point deadline) = 0;

    // Writes the request and waits until it has left, up to deadline: a transport error when the
    // request could not be handed over, ReplyTimeout when it was but had not left by deadline.
    virtual int32_t Send(const uint8_t* data, size_t size, Clock::time_point deadline) = 0;

    // Waits until deadline at most. Returns Ok with *got > 0, or ReplyTimeout with *got == 0 once
    // deadline has passed, or a transport error. Once deadline has passed nothing is handed over,
    // however much is queued. A datagram longer than max is reported through *got = max + 1.
    virtual int32_t Receive(uint8_t* buffer, size_t max, size_t* got, Clock::time_point deadline) = 0;
};

// Opens a serial device raw: 8 data bits, 1 stop bit, no parity, 9600 Bd until Configure.
int32_t OpenSerial(const std::string& device, std::unique_ptr<Transport>* out);

// ipText must be a dotted IPv4 address; port 1 to 65535.
int32_t OpenUdp(const char* ipText, int32_t port, std::unique_ptr<Transport>* out);

} // namespace kdrv
