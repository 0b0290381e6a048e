/*
 * Checks how the stream readers cut a flow of bytes into frames for Quilink and for Modbus. Bytes
 * go in through Feed, in one piece or singly, and whole frames come out of Next; Silence marks a
 * pause on the line and settles what is still incomplete. The tests mix good frames with noise,
 * broken frames and false headers, and expect exactly the good ones in order. They also pin the
 * heaviest drop reason and a limit on the buffered bytes.
 */
#include "qxproto/StreamReader.h"
#include "Hex.h"
#include "qxproto/Checksum.h"

#include <gtest/gtest.h>

using namespace qxproto;

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

const char* const kQReq = "A5 01 C8 00 00 00 00 00 00 92";
const char* const kQReq2 = "A5 05 66 00 00 3F 3F 00 00 72";
const char* const kMReq = "05 45 00 08 05 66 00 00 3F 3F 00 00 B1 E2";
const char* const kMReq2 = "01 45 00 08 01 64 00 00 00 00 00 00 5E 06";

// Calls Next until it has nothing more to give, since one Feed can complete several frames.
template <typename R> std::vector<std::vector<uint8_t>> Drain(R& r) {
    std::vector<std::vector<uint8_t>> out;
    while (auto f = r.Next())
        out.push_back(*f);
    return out;
}

// Drains after every byte, so a frame has to come out no later than a reader fed in one piece
// would give it, and leftovers must survive between calls.
template <typename R>
std::vector<std::vector<uint8_t>> FeedBytewise(R& r, const std::vector<uint8_t>& bytes) {
    std::vector<std::vector<uint8_t>> out;
    for (uint8_t b : bytes) {
        // The span covers the loop variable, so the reader must have copied the byte by the time
        // Feed returns.
        r.Feed(std::span(&b, 1));
        for (auto& f : Drain(r))
            out.push_back(f);
    }
    return out;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

} // namespace

TEST(QuilinkStreamReader, FramesInAnyChunking) {
    auto stream = Cat({Hex(kQReq), Hex(kQReq2)});
    QuilinkStreamReader bytewise(Direction::Request);
    EXPECT_EQ(FeedBytewise(bytewise, stream), (Frames{Hex(kQReq), Hex(kQReq2)}));

    QuilinkStreamReader whole(Direction::Request);
    whole.Feed(stream);
    EXPECT_EQ(Drain(whole), (Frames{Hex(kQReq), Hex(kQReq2)}));
    EXPECT_EQ(whole.Buffered(), 0u);
}

TEST(QuilinkStreamReader, ResynchronisesAfterGarbage) {
    // Noise, a false start byte followed by a good frame, a frame with a broken check byte, and a
    // reply frame (the other direction) in between.
    auto broken = Hex(kQReq2);
    // Any change to the check byte spoils the sum, while start byte and length stay right.
    broken.back() ^= 0xFF;
    auto stream =
        Cat({Hex("00 FF A5 A5 13"), Hex(kQReq), broken, Hex("5A 01 00 C8 51 58 2D 37 D0"), Hex(kQReq2)});
    QuilinkStreamReader r(Direction::Request);
    // Two false starts stand before the first good frame. Each makes a ten-byte window that
    // reaches into that frame and fails its checksum, so the reader may give up only the start
    // byte, not the window.
    EXPECT_EQ(FeedBytewise(r, stream), (Frames{Hex(kQReq), Hex(kQReq2)}));
    EXPECT_GT(r.Discarded(), 0u);
}

TEST(QuilinkStreamReader, FrameWithStartByteInsideData) {
    // A frame whose data holds the start byte, right behind a truncated frame.
    auto inner = Hex("A5 01 01 A5 A5 A5 A5 A5 A5");
    uint8_t sum = 0;
    for (auto b : inner)
        sum = static_cast<uint8_t>(sum + b);
    // Makes the sum 0 modulo 256: the nine bytes add up to 0x485, so the check byte is 0x7B.
    inner.push_back(static_cast<uint8_t>(0u - sum));
    QuilinkStreamReader r(Direction::Request);
    // The first window takes the four stray bytes and six of inner and fails. Dropping all ten
    // would lose the start of inner, which is the fifth byte.
    EXPECT_EQ(FeedBytewise(r, Cat({Hex("A5 01 C8 00"), inner})), (Frames{inner}));
}

TEST(QuilinkStreamReader, SilenceDropsAPartialFrame) {
    QuilinkStreamReader r(Direction::Request);
    auto f = Hex(kQReq);
    r.Feed(std::span(f).first(6));
    // Without this call the two pieces would join into a valid frame and the result would hold f
    // twice.
    r.Silence();
    r.Feed(std::span(f).subspan(6));
    r.Feed(f);
    EXPECT_EQ(Drain(r), (Frames{f}));
}

TEST(QuilinkStreamReader, ReplyDirection) {
    QuilinkStreamReader r(Direction::Reply);
    // The request is skipped although its checksum is right, because its start byte belongs to the
    // other direction.
    r.Feed(Cat({Hex(kQReq), Hex("5A 01 00 C8 51 58 2D 37 D0")}));
    EXPECT_EQ(Drain(r), (Frames{Hex("5A 01 00 C8 51 58 2D 37 D0")}));
}

TEST(ModbusStreamReader, FramesInAnyChunking) {
    auto stream = Cat({Hex(kMReq), Hex(kMReq2)});
    ModbusStreamReader r(Direction::Request);
    EXPECT_EQ(FeedBytewise(r, stream), (Frames{Hex(kMReq), Hex(kMReq2)}));
}

TEST(ModbusStreamReader, ResynchronisesAfterGarbage) {
    auto broken = Hex(kMReq2);
    // Changes a data byte, so the header stays plausible and the CRC alone gives the frame away.
    broken[9] ^= 0x01;
    // Leading noise, a broken frame, an impossible count, then good frames.
    auto stream = Cat({Hex("17 45 FF FF"), broken, Hex("00 99"), Hex(kMReq), Hex(kMReq2)});
    ModbusStreamReader r(Direction::Request);
    r.Feed(stream);
    EXPECT_EQ(Drain(r), (Frames{Hex(kMReq), Hex(kMReq2)}));
    EXPECT_GT(r.Discarded(), 0u);
}

TEST(ModbusStreamReader, OtherFunctionEndsAtSilence) {
    ModbusStreamReader r(Direction::Request);
    r.Feed(Hex("05 03 00 00 00 01 85 8E"));
    // The reader does not know the length of a function 3 frame, so even with a right CRC it waits
    // for the silence to mark the end.
    EXPECT_FALSE(r.Next());
    r.Silence();
    EXPECT_EQ(r.Next(), Hex("05 03 00 00 00 01 85 8E"));

    // Noise that ends at a silence is dropped.
    r.Feed(Hex("05 03 00 00 00 01 85 8F"));
    r.Silence();
    EXPECT_FALSE(r.Next());
}

TEST(ModbusStreamReader, SilenceDropsAPartialFrame) {
    ModbusStreamReader r(Direction::Request);
    auto f = Hex(kMReq);
    r.Feed(std::span(f).first(9));
    r.Silence();
    r.Feed(std::span(f).subspan(9));
    // The five bytes left over are ended as well, so they cannot stand in front of the whole frame
    // that follows.
    r.Silence();
    r.Feed(f);
    EXPECT_EQ(Drain(r), (Frames{f}));
}

TEST(ModbusStreamReader, ReplyDirectionReadsExceptions) {
    ModbusStreamReader r(Direction::Reply);
    auto reply = Hex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF");
    r.Feed(Cat({Hex("05 83 01 C1 31"), Hex("05 C5 03 72 90"), reply}));
    // The exception for function 3 is left out although it is five bytes long like the other; the
    // reply direction picks out exceptions to function 0x45.
    EXPECT_EQ(Drain(r), (Frames{Hex("05 C5 03 72 90"), reply}));
}

TEST(ModbusStreamReader, EndlessNoiseStaysBounded) {
    ModbusStreamReader r(Direction::Request);
    std::vector<uint8_t> noise(5000, 0x11);
    r.Feed(noise);
    EXPECT_FALSE(r.Next());
    // The bound is checked after Next has run, the call that searches the buffer.
    EXPECT_LE(r.Buffered(), modbus::MaxFrameSize);
}

namespace {

// Low byte first, as the CRC stands on the wire.
std::vector<uint8_t> WithCrc(std::vector<uint8_t> frame) {
    const uint16_t crc = Crc16Modbus(frame);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

std::vector<uint8_t> Repeat(const std::vector<uint8_t>& unit, std::size_t times) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i < times; ++i)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

} // namespace

TEST(QuilinkStreamReader, ReplyAfterAFalseStartByte) {
    QuilinkStreamReader r(Direction::Reply);
    // The first window is the nine bytes from 5A 00 to the first 05; they sum to 0x1A2, so it
    // fails. The true start is the third byte, and its frame is complete two bytes later.
    EXPECT_EQ(FeedBytewise(r, Hex("5A 00 5A 05 00 66 3F 3F 05 05 B3")),
              (Frames{Hex("5A 05 00 66 3F 3F 05 05 B3")}));
    EXPECT_EQ(r.WorstDrop(), DropReason::BadCheck);
}

TEST(ModbusStreamReader, ReplyAfterOneNoiseByte) {
    const auto reply = Hex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF");
    ModbusStreamReader r(Direction::Reply);
    // FF could be an address, but the byte after it is 05 and not the function, so FF goes as
    // noise without waiting for a length.
    EXPECT_EQ(FeedBytewise(r, Cat({Hex("FF"), reply})), (Frames{reply}));
    EXPECT_EQ(r.WorstDrop(), DropReason::Noise);
}

TEST(ModbusStreamReader, EveryCountIsCheckedByItsCrc) {
    // Frames of every length a count allows, so that the CRC of every stretch length is exercised.
    for (std::size_t count = 0; count <= modbus::MaxFrameSize - 6; ++count) {
        std::vector<uint8_t> body = {0x05, 0x45, 0x00, static_cast<uint8_t>(count)};
        for (std::size_t i = 0; i < count; ++i)
            body.push_back(static_cast<uint8_t>(i * 37 + count));
        const auto good = WithCrc(body);
        auto bad = good;
        // Hits the middle of the data; with count 0 there is none and index 4 is the first CRC
        // byte. The count stays intact, so the bad frame is measured at its full length.
        bad[4 + count / 2] ^= 0x10;
        ModbusStreamReader r(Direction::Reply);
        r.Feed(Cat({bad, good}));
        EXPECT_EQ(Drain(r), (Frames{good})) << "count " << count;
        EXPECT_EQ(r.WorstDrop(), DropReason::BadCheck) << "count " << count;
    }
}

TEST(ModbusStreamReader, ReplyBehindAFalseLongCountIsFoundAtTheSilence) {
    // Noise that announces a long frame hides the reply until that length is reached; the silence
    // ends the false frame, and the search goes on behind its first byte.
    const auto reply = Hex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF");
    // The first header announces 4 + 32 + 2 = 38 bytes, but 18 arrive. The second noise has 25
    // headers of 256 bytes each, and just 114 arrive, so all of them have to be given up in turn
    // at one silence.
    for (const auto& noise : {Hex("01 45 00 20"), Repeat(Hex("01 45 00 FA"), 25)}) {
        ModbusStreamReader r(Direction::Reply);
        EXPECT_TRUE(FeedBytewise(r, Cat({noise, reply})).empty());
        r.Silence();
        EXPECT_EQ(Drain(r), (Frames{reply}));
        EXPECT_EQ(r.Buffered(), 0u);
        EXPECT_EQ(r.WorstDrop(), DropReason::CutShort);
    }
}

struct DropCase {
    const char* name;
    const char* bytes;
    DropReason worst;
};

class ModbusReplyDrops : public testing::TestWithParam<DropCase> {};

// After the first byte is dropped, the rest of a faulty frame is searched and goes as noise; that
// lighter reason must not replace the one already recorded.
TEST_P(ModbusReplyDrops, TheWeightiestReasonIsKept) {
    ModbusStreamReader r(Direction::Reply);
    r.Feed(Hex(GetParam().bytes));
    EXPECT_FALSE(r.Next());
    // CutShort cannot be known before this call, since more bytes could still complete the frame.
    r.Silence();
    EXPECT_FALSE(r.Next());
    EXPECT_EQ(r.Buffered(), 0u);
    EXPECT_EQ(r.WorstDrop(), GetParam().worst);
}

INSTANTIATE_TEST_SUITE_P(
    Stream, ModbusReplyDrops,
    testing::Values(DropCase{"Nothing", "", DropReason::None},
                    DropCase{"NoiseOnly", "00 FF 13", DropReason::Noise},
                    DropCase{"OtherFunction", "05 03 02 00 01 49 84", DropReason::Noise},
                    DropCase{"CutShort", "05 45 00 08 05 00", DropReason::CutShort},
                    DropCase{"CountBeyondAnyFrame", "05 45 01 00 05 00 00 66", DropReason::BadLength},
                    DropCase{"BadCrc", "05 45 00 08 05 00 00 66 3F 3F 05 05 7C BE", DropReason::BadCheck}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModbusStreamReader, RequestInsideAnotherFunctionBehindFalseLongCounts) {
    // A request of another function, then headers that each announce the longest frame, then a
    // whole request: it is handed out as soon as its last byte is in.
    const auto tail = Hex(kMReq);
    ModbusStreamReader r(Direction::Request);
    // No Silence is called here, and the 136 bytes stay below the 256 that a header announces, so
    // the request must be found while those false frames are still open.
    const auto frames = FeedBytewise(r, Cat({Hex("05 03"), Repeat(Hex("01 45 00 FA"), 30), tail}));
    EXPECT_EQ(frames, (Frames{tail}));
}

TEST(ModbusStreamReader, CraftedHeadersStayBoundedInBothDirections) {
    const auto reply = Hex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF");
    for (const Direction dir : {Direction::Request, Direction::Reply}) {
        ModbusStreamReader r(dir);
        const auto pattern = Repeat(Hex("01 45 00 FA"), 2000);
        for (std::size_t i = 0; i < pattern.size(); i += 7) {
            // The pieces of 7 do not line up with the four-byte pattern, so headers are split
            // between calls; the last piece has 6 bytes.
            r.Feed(std::span(pattern).subspan(i, std::min<std::size_t>(7, pattern.size() - i)));
            EXPECT_FALSE(r.Next());
            // The allowance of 7 is the size of one piece.
            ASSERT_LE(r.Buffered(), modbus::MaxFrameSize + 7);
        }
        r.Feed(reply);
        r.Silence();
        const auto frames = Drain(r);
        // What a request reader makes of a reply is left open; both directions must end with an
        // empty buffer.
        if (dir == Direction::Reply) {
            EXPECT_EQ(frames, (Frames{reply}));
        }
        EXPECT_EQ(r.Buffered(), 0u);
    }
}
