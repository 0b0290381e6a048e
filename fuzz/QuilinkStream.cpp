// The Quilink-2 stream reader on arbitrary bytes in arbitrary chunks, with silences in between.
// Input: a direction byte, then chunks, each a length byte (0 = a silence) and its bytes.
#include "FuzzCheck.h"
#include "qxproto/Checksum.h"
#include "qxproto/Quilink.h"
#include "qxproto/StreamReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

using namespace qxproto;

namespace {

// A frame the reader hands out is one the decoder accepts, and encodes back to the same bytes.
void CheckFrame(Direction dir, const std::vector<uint8_t>& f) {
    if (dir == Direction::Request) {
        FUZZ_CHECK(f.size() == quilink::RequestSize);
        Request r;
        FUZZ_CHECK(quilink::DecodeRequest(f, r) == DecodeStatus::Ok);
        const auto again = quilink::EncodeRequest(r);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), f.begin(), f.end()));
    } else {
        FUZZ_CHECK(f.size() == quilink::ReplySize);
        Reply r;
        FUZZ_CHECK(quilink::DecodeReply(f, r) == DecodeStatus::Ok);
        const auto again = quilink::EncodeReply(r);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), f.begin(), f.end()));
    }
    FUZZ_CHECK(QuilinkCheck(std::span(f).first(f.size() - 1)) == f.back());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const Direction dir = (data[0] & 1) != 0 ? Direction::Reply : Direction::Request;
    const std::size_t frameSize = dir == Direction::Request ? quilink::RequestSize : quilink::ReplySize;
    QuilinkStreamReader chunked(dir);
    QuilinkStreamReader whole(dir); // the same bytes at once, silences left out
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
            continue;
        }
        const std::span<const uint8_t> chunk(data + pos, len);
        pos += len;
        chunked.Feed(chunk);
        whole.Feed(chunk);
        fed += len;
        while (auto f = chunked.Next()) {
            CheckFrame(dir, *f);
            handedOut += f->size();
            chunkedFrames.push_back(std::move(*f));
        }
        // What is left waits for more: a start byte and less than a whole frame.
        FUZZ_CHECK(chunked.Buffered() < frameSize);
        FUZZ_CHECK(chunked.Next() == std::nullopt);
        // Every byte is handed out, dropped or still waiting.
        FUZZ_CHECK(handedOut + chunked.Discarded() + chunked.Buffered() == fed);
    }

    // Without silences the frames do not depend on how the bytes arrived.
    if (!silenced) {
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
