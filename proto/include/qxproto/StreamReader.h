// Incremental frame readers for byte streams (serial lines, pseudo-terminals). They accept bytes
// in any chunking, hand out whole frames whose check is right, and skip garbage. Each byte costs
// the same bounded work whatever the stream holds, so a peer cannot slow a reader down by sending
// bytes that look like the start of a long frame.
#pragma once

#include "qxproto/Frames.h"
#include "qxproto/ModbusRtu.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <queue>
#include <span>
#include <vector>

namespace qxproto {

enum class Direction { Request, Reply };

// Why a reader dropped bytes, in rising weight. A reader keeps the weightiest reason it met, so that
// a receiver that finds no frame can tell a damaged frame from mere noise.
enum class DropReason : uint8_t {
    None,
    Noise,     // bytes that cannot start a frame
    CutShort,  // a frame ended by a silence before its length was reached
    BadLength, // a count no frame can have
    BadCheck,  // a frame of the right length with a wrong check byte or CRC
};

// Quilink-2: frames begin with the direction's start byte and have a fixed length; a candidate
// with a wrong check byte loses its first byte and the search for a start byte goes on.
class QuilinkStreamReader {
  public:
    explicit QuilinkStreamReader(Direction dir);
    void Feed(std::span<const uint8_t> bytes);
    // The next whole, checked frame, or nothing yet.
    std::optional<std::vector<uint8_t>> Next();
    // A silence longer than the frame gap: a partial frame is dropped.
    void Silence();
    std::size_t Buffered() const { return buf_.size() - head_; }
    std::size_t Discarded() const { return discarded_; }
    DropReason WorstDrop() const { return worst_; }

  private:
    void Drop(std::size_t n, DropReason why);

    Direction dir_;
    // Bytes before head_ are gone; they are cut away now and then rather than on every drop.
    std::vector<uint8_t> buf_;
    std::size_t head_ = 0;
    std::size_t discarded_ = 0;
    DropReason worst_ = DropReason::None;
};

// Modbus RTU: function 69 frames are read by their count (length-driven) and checked by CRC; a
// candidate with a wrong CRC loses its first byte. Frames of other functions have no known length
// and end at a silence: in the request direction Silence() then hands out the buffered bytes as one
// frame when their CRC is right (so that a module can answer "illegal function"), and drops them
// otherwise. In the reply direction a silence ends every frame that is still waiting for bytes: its
// first byte is dropped and the search goes on through the bytes behind it.
class ModbusStreamReader {
  public:
    explicit ModbusStreamReader(Direction dir);
    void Feed(std::span<const uint8_t> bytes);
    std::optional<std::vector<uint8_t>> Next();
    void Silence();
    std::size_t Buffered() const { return buf_.size() - head_; }
    std::size_t Discarded() const { return discarded_; }
    DropReason WorstDrop() const { return worst_; }

  private:
    // A function-69 frame that may begin behind the start of a request of another function; its
    // CRC is tested once, when its last byte is in. Positions count bytes since the reader began.
    struct Candidate {
        uint64_t end;
        uint64_t start;
        auto operator<=>(const Candidate&) const = default;
    };

    std::optional<std::vector<uint8_t>> Search(bool silence);
    std::optional<std::vector<uint8_t>> FindInsideOtherFunction();
    bool CrcOk(std::size_t from, std::size_t len) const;
    void Drop(std::size_t n, DropReason why);
    std::vector<uint8_t> Take(std::size_t len);
    void Clear(DropReason why);
    void Compact();
    uint8_t At(std::size_t i) const { return buf_[head_ + i]; }

    Direction dir_;
    // Bytes before head_ are gone; they are cut away now and then rather than on every drop.
    std::vector<uint8_t> buf_;
    std::size_t head_ = 0;
    // crc_[k]: the CRC register, started at 0, after the stream up to buf_[k]; one entry more than
    // buf_. The CRC of any stretch of the buffer follows from its two ends without reading it again.
    std::vector<uint16_t> crc_{0};
    uint64_t base_ = 0;    // stream position of buf_[0]
    uint64_t scanned_ = 0; // next stream position to consider as the start of an inner frame
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> pending_;
    std::deque<std::vector<uint8_t>> ready_;
    std::size_t discarded_ = 0;
    DropReason worst_ = DropReason::None;
};

} // namespace qxproto
