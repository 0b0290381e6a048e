// A transport that plays back a script instead of a line or a socket, for the fuzz target. It stands
// in for the real transports at link time: this file defines OpenSerial and OpenUdp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzzdrv {

// What the peer does, one step per Receive: a chunk of bytes on a line, or one datagram; an empty
// step is a wait that ends in silence. Once the steps are used up, every wait ends in silence.
struct Script {
    std::vector<std::vector<uint8_t>> steps;
    std::size_t next = 0;
    std::size_t offset = 0;    // bytes of steps[next] already handed over on a line
    std::size_t receives = 0;  // Receive calls so far
    std::vector<uint8_t> sent; // what the engine wrote
};

// The script every transport opened from now on plays; the caller keeps it alive.
void UseScript(Script* script);

} // namespace fuzzdrv
