#include "qxproto/StreamReader.h"
#include "Hex.h"

#include <gtest/gtest.h>

using namespace qxproto;

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

const char* const kQReq = "A5 01 C8 00 00 00 00 00 00 92";
const char* const kQReq2 = "A5 05 66 00 00 3F 3F 00 00 72";
const char* const kMReq = "05 45 00 08 05 66 00 00 3F 3F 00 00 B1 E2";
const char* const kMReq2 = "01 45 00 08 01 64 00 00 00 00 00 00 5E 06";

template <typename R> std::vector<std::vector<uint8_t>> Drain(R& r) {
    std::vector<std::vector<uint8_t>> out;
    while (auto f = r.Next())
        out.push_back(*f);
    return out;
}

template <typename R>
std::vector<std::vector<uint8_t>> FeedBytewise(R& r, const std::vector<uint8_t>& bytes) {
    std::vector<std::vector<uint8_t>> out;
    for (uint8_t b : bytes) {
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
    broken.back() ^= 0xFF;
    auto stream =
        Cat({Hex("00 FF A5 A5 13"), Hex(kQReq), broken, Hex("5A 01 00 C8 51 58 2D 37 D0"), Hex(kQReq2)});
    QuilinkStreamReader r(Direction::Request);
    EXPECT_EQ(FeedBytewise(r, stream), (Frames{Hex(kQReq), Hex(kQReq2)}));
    EXPECT_GT(r.Discarded(), 0u);
}

TEST(QuilinkStreamReader, FrameWithStartByteInsideData) {
    // A frame whose data holds the start byte, right behind a truncated frame.
    auto inner = Hex("A5 01 01 A5 A5 A5 A5 A5 A5");
    uint8_t sum = 0;
    for (auto b : inner)
        sum = static_cast<uint8_t>(sum + b);
    inner.push_back(static_cast<uint8_t>(0u - sum));
    QuilinkStreamReader r(Direction::Request);
    EXPECT_EQ(FeedBytewise(r, Cat({Hex("A5 01 C8 00"), inner})), (Frames{inner}));
}

TEST(QuilinkStreamReader, SilenceDropsAPartialFrame) {
    QuilinkStreamReader r(Direction::Request);
    auto f = Hex(kQReq);
    r.Feed(std::span(f).first(6));
    r.Silence();
    r.Feed(std::span(f).subspan(6));
    r.Feed(f);
    EXPECT_EQ(Drain(r), (Frames{f}));
}

TEST(QuilinkStreamReader, ReplyDirection) {
    QuilinkStreamReader r(Direction::Reply);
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
    r.Silence();
    r.Feed(f);
    EXPECT_EQ(Drain(r), (Frames{f}));
}

TEST(ModbusStreamReader, ReplyDirectionReadsExceptions) {
    ModbusStreamReader r(Direction::Reply);
    auto reply = Hex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF");
    r.Feed(Cat({Hex("05 83 01 C1 31"), Hex("05 C5 03 72 90"), reply}));
    EXPECT_EQ(Drain(r), (Frames{Hex("05 C5 03 72 90"), reply}));
}

TEST(ModbusStreamReader, EndlessNoiseStaysBounded) {
    ModbusStreamReader r(Direction::Request);
    std::vector<uint8_t> noise(5000, 0x11);
    r.Feed(noise);
    EXPECT_FALSE(r.Next());
    EXPECT_LE(r.Buffered(), modbus::MaxFrameSize);
}
