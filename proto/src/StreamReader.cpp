#include "qxproto/StreamReader.h"

#include "qxproto/Quilink.h"

#include <algorithm>
#include <array>

namespace qxproto {

namespace {

// Bytes dropped from the front are cut away once there are this many and they are half the buffer.
constexpr std::size_t kCompactAt = 1024;

// Longest count that still fits a 256-byte RTU frame (address, function, two count bytes, CRC).
constexpr std::size_t MaxCount = modbus::MaxFrameSize - 6;

// CRC-16/MODBUS is linear over GF(2): the register after a stretch of bytes is the register before
// it, advanced over as many zero bytes, XOR the CRC of the stretch from a zero register. Advancing
// over n zero bytes takes one pair of table look-ups per set bit of n.
struct CrcTables {
    std::array<uint16_t, 256> byte{};
    static constexpr int Levels = 9; // advances up to 511 bytes, more than a frame holds
    std::array<std::array<uint16_t, 256>, Levels> low{}, high{};
};

constexpr CrcTables MakeCrcTables() {
    CrcTables t;
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
        t.byte[i] = crc;
    }
    const auto zeroByte = [&t](uint16_t x) { return static_cast<uint16_t>((x >> 8) ^ t.byte[x & 0xFF]); };
    for (unsigned i = 0; i < 256; ++i) {
        t.low[0][i] = zeroByte(static_cast<uint16_t>(i));
        t.high[0][i] = zeroByte(static_cast<uint16_t>(i << 8));
    }
    for (int level = 1; level < CrcTables::Levels; ++level) {
        const auto prev = [&t, level](uint16_t x) {
            return static_cast<uint16_t>(t.low[level - 1][x & 0xFF] ^ t.high[level - 1][x >> 8]);
        };
        for (unsigned i = 0; i < 256; ++i) {
            t.low[level][i] = prev(prev(static_cast<uint16_t>(i)));
            t.high[level][i] = prev(prev(static_cast<uint16_t>(i << 8)));
        }
    }
    return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

uint16_t CrcStep(uint16_t crc, uint8_t b) {
    return static_cast<uint16_t>((crc >> 8) ^ kCrc.byte[(crc ^ b) & 0xFF]);
}

uint16_t AdvanceOverZeros(uint16_t crc, std::size_t n) {
    for (int level = 0; n != 0; ++level, n >>= 1) {
        if (n & 1)
            crc = static_cast<uint16_t>(kCrc.low[level][crc & 0xFF] ^ kCrc.high[level][crc >> 8]);
    }
    return crc;
}

} // namespace

QuilinkStreamReader::QuilinkStreamReader(Direction dir) : dir_(dir) {}

void QuilinkStreamReader::Feed(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void QuilinkStreamReader::Drop(std::size_t n, DropReason why) {
    head_ += n;
    discarded_ += n;
    worst_ = std::max(worst_, why);
}

std::optional<std::vector<uint8_t>> QuilinkStreamReader::Next() {
    const uint8_t start = dir_ == Direction::Request ? quilink::RequestStart : quilink::ReplyStart;
    const std::size_t size = dir_ == Direction::Request ? quilink::RequestSize : quilink::ReplySize;
    if (head_ >= kCompactAt && head_ * 2 >= buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    for (;;) {
        const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
        const auto first = std::find(from, buf_.end(), start);
        if (first != from)
            Drop(static_cast<std::size_t>(first - from), DropReason::Noise);
        if (Buffered() < size)
            return std::nullopt;
        uint8_t sum = 0;
        for (std::size_t i = 0; i < size; ++i)
            sum = static_cast<uint8_t>(sum + buf_[head_ + i]);
        if (sum == 0) {
            std::vector<uint8_t> f(first, first + static_cast<std::ptrdiff_t>(size));
            head_ += size;
            return f;
        }
        // The start byte was data or noise: look for the next one.
        Drop(1, DropReason::BadCheck);
    }
}

void QuilinkStreamReader::Silence() {
    // Every start byte left has fewer bytes behind it than the first one had, so no frame can be in there.
    if (Buffered() > 0) {
        const uint8_t start = dir_ == Direction::Request ? quilink::RequestStart : quilink::ReplyStart;
        Drop(Buffered(), buf_[head_] == start ? DropReason::CutShort : DropReason::Noise);
    }
    buf_.clear();
    head_ = 0;
}

ModbusStreamReader::ModbusStreamReader(Direction dir) : dir_(dir) {}

void ModbusStreamReader::Feed(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        buf_.push_back(b);
        crc_.push_back(CrcStep(crc_.back(), b));
    }
}

bool ModbusStreamReader::CrcOk(std::size_t from, std::size_t len) const {
    from += head_;
    const std::size_t n = len - 2;
    const uint16_t crc = AdvanceOverZeros(static_cast<uint16_t>(0xFFFF ^ crc_[from]), n) ^ crc_[from + n];
    return buf_[from + n] == static_cast<uint8_t>(crc) &&
           buf_[from + n + 1] == static_cast<uint8_t>(crc >> 8);
}

void ModbusStreamReader::Drop(std::size_t n, DropReason why) {
    head_ += n;
    base_ += n;
    discarded_ += n;
    worst_ = std::max(worst_, why);
}

std::vector<uint8_t> ModbusStreamReader::Take(std::size_t len) {
    const auto from = buf_.begin() + static_cast<std::ptrdiff_t>(head_);
    std::vector<uint8_t> f(from, from + static_cast<std::ptrdiff_t>(len));
    head_ += len;
    base_ += len;
    return f;
}

void ModbusStreamReader::Compact() {
    if (head_ >= kCompactAt && head_ * 2 >= buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
        crc_.erase(crc_.begin(), crc_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

void ModbusStreamReader::Clear(DropReason why) {
    if (Buffered() > 0)
        Drop(Buffered(), why);
    buf_.clear();
    crc_.assign(1, 0);
    head_ = 0;
    pending_ = {};
    scanned_ = base_;
}

std::optional<std::vector<uint8_t>> ModbusStreamReader::FindInsideOtherFunction() {
    const uint64_t end = base_ + Buffered();
    scanned_ = std::max(scanned_, base_ + 1);
    for (; scanned_ + 4 <= end; ++scanned_) {
        const std::size_t at = static_cast<std::size_t>(scanned_ - base_);
        if (At(at + 1) != modbus::Function)
            continue;
        const std::size_t count = static_cast<std::size_t>(At(at + 2)) << 8 | At(at + 3);
        if (count <= MaxCount)
            pending_.push({scanned_ + 6 + count, scanned_});
    }
    while (!pending_.empty() && pending_.top().end <= end) {
        const Candidate c = pending_.top();
        pending_.pop();
        // One that began at or before the first byte has been dealt with as the first byte's frame.
        if (c.start <= base_)
            continue;
        const auto at = static_cast<std::size_t>(c.start - base_);
        const auto len = static_cast<std::size_t>(c.end - c.start);
        if (CrcOk(at, len)) {
            Drop(at, DropReason::Noise);
            return Take(len);
        }
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> ModbusStreamReader::Search(bool silence) {
    const uint8_t exceptionFn = modbus::Function | modbus::ExceptionFlag;
    for (;;) {
        if (Buffered() < 2) {
            if (silence && Buffered() > 0)
                Drop(1, DropReason::Noise);
            return std::nullopt;
        }
        const uint8_t fn = At(1);
        if (fn == modbus::Function || (dir_ == Direction::Reply && fn == exceptionFn)) {
            std::size_t len = modbus::ExceptionSize;
            if (fn == modbus::Function) {
                if (Buffered() < 4) {
                    if (!silence)
                        return std::nullopt;
                    Drop(1, DropReason::CutShort);
                    continue;
                }
                const std::size_t count = static_cast<std::size_t>(At(2)) << 8 | At(3);
                if (count > MaxCount) {
                    Drop(1, DropReason::BadLength);
                    continue;
                }
                len = 4 + count + 2;
            }
            if (Buffered() < len) {
                if (!silence)
                    return std::nullopt;
                Drop(1, DropReason::CutShort);
                continue;
            }
            if (CrcOk(0, len))
                return Take(len);
            Drop(1, DropReason::BadCheck);
            continue;
        }
        if (dir_ == Direction::Reply) {
            // No reply has this function.
            Drop(1, DropReason::Noise);
            continue;
        }
        // A request of another function: it ends at a silence, unless a whole function-69 frame
        // turns up behind leading noise.
        if (auto f = FindInsideOtherFunction())
            return f;
        if (Buffered() > modbus::MaxFrameSize) {
            Drop(1, DropReason::Noise);
            continue;
        }
        return std::nullopt;
    }
}

std::optional<std::vector<uint8_t>> ModbusStreamReader::Next() {
    if (!ready_.empty()) {
        auto f = std::move(ready_.front());
        ready_.pop_front();
        return f;
    }
    Compact();
    return Search(false);
}

void ModbusStreamReader::Silence() {
    if (dir_ == Direction::Reply) {
        while (auto f = Search(true))
            ready_.push_back(std::move(*f));
        Clear(DropReason::Noise);
        return;
    }
    while (auto f = Search(false))
        ready_.push_back(std::move(*f));
    if (Buffered() >= 4 && Buffered() <= modbus::MaxFrameSize && CrcOk(0, Buffered()))
        ready_.push_back(Take(Buffered()));
    Clear(DropReason::CutShort);
}

} // namespace qxproto
