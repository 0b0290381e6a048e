#include "qxproto/StreamReader.h"

#include "qxproto/Checksum.h"
#include "qxproto/Quilink.h"

#include <algorithm>

namespace qxproto {

namespace {

// Longest count that still fits a 256-byte RTU frame (address, function, two count bytes, CRC).
constexpr std::size_t MaxCount = modbus::MaxFrameSize - 6;

bool CrcOkAt(const std::deque<uint8_t>& buf, std::size_t from, std::size_t len) {
    std::vector<uint8_t> f(buf.begin() + static_cast<std::ptrdiff_t>(from),
                           buf.begin() + static_cast<std::ptrdiff_t>(from + len));
    uint16_t crc = Crc16Modbus(std::span(f).first(len - 2));
    return f[len - 2] == static_cast<uint8_t>(crc) && f[len - 1] == static_cast<uint8_t>(crc >> 8);
}

std::vector<uint8_t> Take(std::deque<uint8_t>& buf, std::size_t len) {
    std::vector<uint8_t> f(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    return f;
}

// Length of a function-69 frame starting at `from`: 0 = not enough bytes yet, nullopt = impossible.
std::optional<std::size_t> Fn69Length(const std::deque<uint8_t>& buf, std::size_t from) {
    if (buf.size() - from < 4)
        return 0;
    std::size_t count = static_cast<std::size_t>(buf[from + 2]) << 8 | buf[from + 3];
    if (count > MaxCount)
        return std::nullopt;
    return 4 + count + 2;
}

} // namespace

QuilinkStreamReader::QuilinkStreamReader(Direction dir) : dir_(dir) {}

void QuilinkStreamReader::Feed(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<uint8_t>> QuilinkStreamReader::Next() {
    const uint8_t start = dir_ == Direction::Request ? quilink::RequestStart : quilink::ReplyStart;
    const std::size_t size = dir_ == Direction::Request ? quilink::RequestSize : quilink::ReplySize;
    for (;;) {
        while (!buf_.empty() && buf_.front() != start) {
            buf_.pop_front();
            ++discarded_;
        }
        if (buf_.size() < size)
            return std::nullopt;
        uint8_t sum = 0;
        for (std::size_t i = 0; i < size; ++i)
            sum = static_cast<uint8_t>(sum + buf_[i]);
        if (sum == 0)
            return Take(buf_, size);
        // The start byte was data or noise: look for the next one.
        buf_.pop_front();
        ++discarded_;
    }
}

void QuilinkStreamReader::Silence() {
    discarded_ += buf_.size();
    buf_.clear();
}

ModbusStreamReader::ModbusStreamReader(Direction dir) : dir_(dir) {}

void ModbusStreamReader::Feed(std::span<const uint8_t> bytes) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<uint8_t>> ModbusStreamReader::Next() {
    if (!ready_.empty()) {
        auto f = std::move(ready_.front());
        ready_.erase(ready_.begin());
        return f;
    }
    const uint8_t exceptionFn = modbus::Function | modbus::ExceptionFlag;
    for (;;) {
        if (buf_.size() < 2)
            return std::nullopt;
        const uint8_t fn = buf_[1];
        std::optional<std::size_t> len;
        if (fn == modbus::Function)
            len = Fn69Length(buf_, 0);
        else if (dir_ == Direction::Reply && fn == exceptionFn)
            len = modbus::ExceptionSize;
        if (len && *len == 0)
            return std::nullopt;
        if (len) {
            if (buf_.size() < *len)
                return std::nullopt;
            if (CrcOkAt(buf_, 0, *len))
                return Take(buf_, *len);
            buf_.pop_front();
            ++discarded_;
            continue;
        }
        if (fn == modbus::Function || dir_ == Direction::Reply) {
            // Impossible count, or a function no reply can have.
            buf_.pop_front();
            ++discarded_;
            continue;
        }
        // A request of another function: it ends at a silence, unless a whole function-69 frame
        // turns up behind leading noise.
        for (std::size_t i = 1; i + 1 < buf_.size(); ++i) {
            if (buf_[i + 1] != modbus::Function)
                continue;
            auto l = Fn69Length(buf_, i);
            if (l && *l != 0 && buf_.size() - i >= *l && CrcOkAt(buf_, i, *l)) {
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(i));
                discarded_ += i;
                return Take(buf_, *l);
            }
        }
        if (buf_.size() > modbus::MaxFrameSize) {
            buf_.pop_front();
            ++discarded_;
            continue;
        }
        return std::nullopt;
    }
}

void ModbusStreamReader::Silence() {
    if (dir_ == Direction::Request && buf_.size() >= 4 && buf_.size() <= modbus::MaxFrameSize &&
        CrcOkAt(buf_, 0, buf_.size())) {
        ready_.emplace_back(buf_.begin(), buf_.end());
    } else {
        discarded_ += buf_.size();
    }
    buf_.clear();
}

} // namespace qxproto
