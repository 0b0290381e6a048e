// Per-byte cost of the stream readers on ordinary traffic, on noise and on patterns made to look like
// the start of a long frame at every few bytes. The search should cost about the same per byte on all
// of them: a reader that rescans its buffer falls behind a peer that sends such a pattern.
#include "qxproto/Checksum.h"
#include "qxproto/StreamReader.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using qxproto::Direction;
using Bytes = std::vector<uint8_t>;

constexpr size_t kStreamBytes = 64 * 1024;

Bytes Repeat(const Bytes& unit) {
    Bytes out;
    while (out.size() < kStreamBytes) {
        out.insert(out.end(), unit.begin(), unit.end());
    }
    out.resize(kStreamBytes);
    return out;
}

Bytes WithCrc(Bytes frame) {
    const uint16_t crc = qxproto::Crc16Modbus(frame);
    frame.push_back(static_cast<uint8_t>(crc));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

Bytes Noise() {
    std::mt19937 random(1410);
    Bytes out(kStreamBytes);
    for (uint8_t& b : out) {
        b = static_cast<uint8_t>(random());
    }
    return out;
}

enum Stream { Frames, RandomNoise, LongCountEvery4, CountEvery2 };

Bytes MakeStream(Stream s, Direction dir) {
    switch (s) {
    case Frames:
        return Repeat(dir == Direction::Request
                          ? WithCrc({0x05, 0x45, 0x00, 0x08, 0x05, 0x66, 0, 0, 0x3F, 0x3F, 0, 0})
                          : WithCrc({0x05, 0x45, 0x00, 0x08, 0x05, 0, 0, 0x66, 0x3F, 0x3F, 5, 5}));
    case RandomNoise:
        return Noise();
    case LongCountEvery4:
        // A function-69 header announcing the longest frame, every four bytes.
        return Repeat({0x01, 0x45, 0x00, 0xFA});
    case CountEvery2:
        // A header every two bytes, each announcing 69 bytes.
        return Repeat({0x45, 0x00});
    }
    return {};
}

// Bytes arrive in small pieces, as a serial line delivers them, and the reader is asked after each.
void ModbusReader(benchmark::State& state, Stream stream, Direction dir) {
    const Bytes bytes = MakeStream(stream, dir);
    size_t frames = 0;
    for (auto _ : state) {
        qxproto::ModbusStreamReader reader(dir);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            reader.Feed(std::span(bytes).subspan(i, std::min<size_t>(8, bytes.size() - i)));
            while (auto f = reader.Next()) {
                ++frames;
            }
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void QuilinkReader(benchmark::State& state, Stream stream) {
    const Bytes bytes = stream == Frames ? Repeat({0x5A, 0x01, 0x00, 0xC8, 0x51, 0x58, 0x2D, 0x37, 0xD0})
                        : stream == RandomNoise ? Noise()
                                                : Repeat({0x5A});
    size_t frames = 0;
    for (auto _ : state) {
        qxproto::QuilinkStreamReader reader(Direction::Reply);
        for (size_t i = 0; i < bytes.size(); i += 8) {
            reader.Feed(std::span(bytes).subspan(i, std::min<size_t>(8, bytes.size() - i)));
            while (auto f = reader.Next()) {
                ++frames;
            }
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

} // namespace

BENCHMARK_CAPTURE(ModbusReader, RequestFrames, Frames, Direction::Request);
BENCHMARK_CAPTURE(ModbusReader, RequestNoise, RandomNoise, Direction::Request);
BENCHMARK_CAPTURE(ModbusReader, RequestLongCountEvery4, LongCountEvery4, Direction::Request);
BENCHMARK_CAPTURE(ModbusReader, RequestCountEvery2, CountEvery2, Direction::Request);
BENCHMARK_CAPTURE(ModbusReader, ReplyFrames, Frames, Direction::Reply);
BENCHMARK_CAPTURE(ModbusReader, ReplyNoise, RandomNoise, Direction::Reply);
BENCHMARK_CAPTURE(ModbusReader, ReplyLongCountEvery4, LongCountEvery4, Direction::Reply);
BENCHMARK_CAPTURE(ModbusReader, ReplyCountEvery2, CountEvery2, Direction::Reply);
BENCHMARK_CAPTURE(QuilinkReader, ReplyFrames, Frames);
BENCHMARK_CAPTURE(QuilinkReader, ReplyNoise, RandomNoise);
BENCHMARK_CAPTURE(QuilinkReader, ReplyStartBytesOnly, LongCountEvery4);

BENCHMARK_MAIN();
