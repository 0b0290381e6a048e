// The Modbus RTU stream reader on arbitrary bytes in arbitrary chunks, with silences in between.
// Input: a direction byte, then chunks, each a length byte (0 = a silence) and its bytes.
#include "FuzzCheck.h"
#include "qxproto/Checksum.h"
#include "qxproto/ModbusRtu.h"
#include "qxproto/StreamReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

using namespace qxproto;

namespace {

// Every frame handed out has a right CRC; a function-69 frame found by its count has the length
// the count gives (one that a silence ended is as long as the bytes before it, like any request
// the module then answers), and one that the decoder accepts encodes back to the same bytes.
void CheckFrame(Direction dir, const std::vector<uint8_t>& f, bool endedBySilence) {
    FUZZ_CHECK(f.size() >= 4 && f.size() <= modbus::MaxFrameSize);
    const uint16_t crc = Crc16Modbus(std::span(f).first(f.size() - 2));
    FUZZ_CHECK(f[f.size() - 2] == static_cast<uint8_t>(crc) && f.back() == static_cast<uint8_t>(crc >> 8));
    if (f[1] == modbus::Function && !endedBySilence) {
        FUZZ_CHECK(f.size() == 6u + (std::size_t{f[2]} << 8 | f[3]));
    }
    if (dir == Direction::Request) {
        Request r;
        if (modbus::DecodeRequest(f, r) == DecodeStatus::Ok) {
            const auto again = modbus::EncodeRequest(r);
            FUZZ_CHECK(std::equal(again.begin(), again.end(), f.begin(), f.end()));
        }
        return;
    }
    FUZZ_CHECK(f[1] == modbus::Function || f[1] == (modbus::Function | modbus::ExceptionFlag));
    modbus::ReplyFrame r;
    uint8_t code = 0;
    const DecodeStatus s = modbus::DecodeReply(f, r, code);
    if (s == DecodeStatus::Ok) {
        const auto again = modbus::EncodeReply(r);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), f.begin(), f.end()));
    } else if (f[1] != modbus::Function) {
        FUZZ_CHECK(s == DecodeStatus::Exception);
        const auto again = modbus::EncodeException(r.address, modbus::Function, code);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), f.begin(), f.end()));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const Direction dir = (data[0] & 1) != 0 ? Direction::Reply : Direction::Request;
    ModbusStreamReader chunked(dir);
    ModbusStreamReader whole(dir); // the same bytes at once, silences left out
    std::vector<std::vector<uint8_t>> chunkedFrames;
    std::size_t fed = 0;
    std::size_t handedOut = 0;
    bool silenced = false;

    std::size_t pos = 1;
    while (pos < size) {
        const std::size_t want = data[pos++];
        const std::size_t len = std::min(want, size - pos);
        if (len == 0) {
            chunked.Silence();
            FUZZ_CHECK(chunked.Buffered() == 0);
            silenced = true;
        } else {
            const std::span<const uint8_t> chunk(data + pos, len);
            pos += len;
            chunked.Feed(chunk);
            whole.Feed(chunk);
            fed += len;
        }
        while (auto f = chunked.Next()) {
            // Only a request can be ended by a silence; in the reply direction a silence drops bytes
            // and the frames found behind them still have the length their count gives.
            CheckFrame(dir, *f, len == 0 && dir == Direction::Request);
            handedOut += f->size();
            chunkedFrames.push_back(std::move(*f));
        }
        FUZZ_CHECK(chunked.Buffered() <= modbus::MaxFrameSize);
        // Every byte is handed out, dropped or still waiting.
        FUZZ_CHECK(handedOut + chunked.Discarded() + chunked.Buffered() == fed);
    }

    // A reply has a known length from its first bytes on, so without silences the frames do not
    // depend on how the bytes arrived.
    if (!silenced && dir == Direction::Reply) {
        std::size_t i = 0;
        while (auto f = whole.Next()) {
            FUZZ_CHECK(i < chunkedFrames.size() && *f == chunkedFrames[i]);
            ++i;
        }
        FUZZ_CHECK(i == chunkedFrames.size());
        FUZZ_CHECK(whole.Buffered() == chunked.Buffered());
    }
    return 0;
}
