// Incremental frame readers for byte streams (serial lines, pseudo-terminals). They accept bytes
// in any chunking, hand out whole frames whose check is right, and skip garbage.
#pragma once

#include "qxproto/Frames.h"
#include "qxproto/ModbusRtu.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace qxproto {

enum class Direction { Request, Reply };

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
    std::size_t Buffered() const { return buf_.size(); }
    std::size_t Discarded() const { return discarded_; }

  private:
    Direction dir_;
    std::deque<uint8_t> buf_;
    std::size_t discarded_ = 0;
};

// Modbus RTU: function 69 frames are read by their count (length-driven) and checked by CRC; a
// candidate with a wrong CRC loses its first byte. Frames of other functions have no known length
// and end at a silence: Silence() then hands out the buffered bytes as one frame when their CRC is
// right (so that a module can answer "illegal function"), and drops them otherwise.
class ModbusStreamReader {
  public:
    explicit ModbusStreamReader(Direction dir);
    void Feed(std::span<const uint8_t> bytes);
    std::optional<std::vector<uint8_t>> Next();
    void Silence();
    std::size_t Buffered() const { return buf_.size(); }
    std::size_t Discarded() const { return discarded_; }

  private:
    Direction dir_;
    std::deque<uint8_t> buf_;
    std::vector<std::vector<uint8_t>> ready_;
    std::size_t discarded_ = 0;
};

} // namespace qxproto
