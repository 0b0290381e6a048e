// KSER410, KMSER410 and KUX1410 against a fake module on a pseudo-terminal, reached through the
// port mapping file beside a private copy of the library.
#include "DriverLib.h"
#include "LoopbackPeers.h"
#include "RawPty_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

using drvtest::DriverLib;
using drvtest::FromHex;
using drvtest::Hex;
using drvtest::TempDir;
// The test support's CRC is written from the algorithm, independently of the libraries' code.
using testutil::Crc16;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Reply timeout set by the fixtures. The elapsed-time checks build on it: at most 400 ms above it
// and, for silence, no more than 5 ms below it.
constexpr int32_t kTimeoutMs = 300;
constexpr int32_t kCom = 7;

// The CRC goes out low byte first, as Modbus RTU wants it: a CRC of 0x4B37 is appended as 37 4B.
Bytes WithCrc(Bytes frame) {
    const uint16_t crc = Crc16(frame);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

// 0x4B37 is the well-known CRC-16/MODBUS result for the digits 1 to 9. Frames built by WithCrc
// depend on it, so if this fails, look here before the Modbus cases.
TEST(Crc16, MatchesTheCheckValue) {
    EXPECT_EQ(Crc16(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x4B37);
}

// The module end of a pseudo-terminal: takes requests of a fixed size and writes what the script
// makes of each.
class FakeModule {
  public:
    // The thread starts last, when the descriptors it uses are set. The slave end stays open here
    // as well: the master then sees no hang-up when a library closes its own end, and LineSettings
    // has a descriptor to ask.
    explicit FakeModule(size_t requestSize) : requestSize_(requestSize) {
        const testutil::RawPty pty = testutil::OpenRawPty();
        master_ = pty.master;
        slave_ = pty.slave;
        slaveName_ = pty.slaveName;
        thread_ = std::thread([this] { Run(); });
    }
    // Run must have ended before the descriptors are closed, or it could poll a closed or reused
    // number. A quiet line delays it by one 20 ms poll at most.
    ~FakeModule() {
        stop_ = true;
        thread_.join();
        close(slave_);
        close(master_);
    }
    const std::string& SlaveName() const { return slaveName_; }

    // Run calls the answer with the mutex held, so an answer must not call Script, Requests or
    // Gaps, which would deadlock. What it captures by reference has to outlive the last request.
    void Script(std::function<Bytes(const Bytes&)> answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    std::vector<Bytes> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // From the end of each reply to the first byte of the next request.
    std::vector<std::chrono::microseconds> Gaps() {
        std::lock_guard lock(mutex_);
        return gaps_;
    }
    // Line settings belong to the terminal and not to a descriptor, so this one shows what the
    // library set through its own.
    termios LineSettings() const {
        termios tio{};
        tcgetattr(slave_, &tio);
        return tio;
    }

  private:
    // Collects bytes until a whole request is there, records it, then writes the scripted answer.
    // Requests are told apart by length alone, so one of another size would shift those after it.
    void Run() {
        Bytes pending;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
                continue;
            }
            uint8_t buf[256];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) {
                continue;
            }
            std::lock_guard lock(mutex_);
            // Bytes arriving while pending is empty start a new request; later pieces of it are
            // not timed. The first request has no reply before it, so three answered requests give
            // two gaps.
            if (pending.empty() && lastReply_) {
                gaps_.push_back(
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - *lastReply_));
            }
            pending.insert(pending.end(), buf, buf + n);
            // One read may bring part of a request or more than one. With a size of 10, 23 pending
            // bytes give two requests and leave 3 for the next read.
            while (pending.size() >= requestSize_) {
                const Bytes request(pending.begin(), pending.begin() + static_cast<long>(requestSize_));
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(requestSize_));
                // Recorded before the answer is written, so a test that has received the reply
                // finds the request in Requests.
                requests_.push_back(request);
                const Bytes out = answer_ ? answer_(request) : Bytes{};
                if (!out.empty()) {
                    if (write(master_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
                        ADD_FAILURE() << "short write to the pseudo-terminal";
                    }
                    tcdrain(master_);
                    lastReply_ = Clock::now();
                }
            }
        }
    }

    size_t requestSize_;
    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
    std::atomic<bool> stop_{false};
    // Guards answer_, requests_ and gaps_, which the test thread and Run share.
    std::mutex mutex_;
    std::function<Bytes(const Bytes&)> answer_;
    std::vector<Bytes> requests_;
    std::vector<std::chrono::microseconds> gaps_;
    std::optional<Clock::time_point> lastReply_;
    std::thread thread_;
};

// What one Send gave back. Reply cells hold bytes from 0 to 255, so the preset -5 marks a cell the
// library did not write; the -1 presets do the same for the numbers.
struct Outcome {
    int32_t result = -1;
    int32_t status = -1;
    int32_t firstByte = -1;
    int32_t count = -1;
    std::vector<int32_t> reply = std::vector<int32_t>(KDRV_BUFFER_CELLS, -5);
    std::chrono::milliseconds elapsed{};
};

// Not derived from testing::Test, which the protocol fixtures add themselves. Members are
// destroyed in reverse order: the library goes first, then the module with its thread, and the
// directory last.
class SerialFixture {
  protected:
    SerialFixture(const char* prefix, size_t requestSize, const std::string& key)
        : module_(requestSize), prefix_(prefix) {
        // The comment, the bracketed line, the other port and the stray blanks must not keep the
        // library from finding the key. The fixtures pass com7 and COM7 for the same port, so the
        // lookup must also ignore case.
        dir_.Write("kdrvports.conf", "# mapping written by the test\n[ignored line]\nCOM1 = /dev/null\n  " +
                                         key + " =  " + module_.SlaveName() + "  \n");
        lib_ = std::make_unique<DriverLib>(prefix, dir_.Path());
    }

    Outcome Timed(const std::function<void(Outcome&)>& call) {
        Outcome o;
        const auto start = Clock::now();
        call(o);
        o.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return o;
    }

    TempDir dir_;
    FakeModule module_;
    std::string prefix_;
    std::unique_ptr<DriverLib> lib_;
    int32_t handle_ = 0;
};

// ---- Quilink-2 on COM 7 ----

class QuilinkSerial : public SerialFixture, public testing::Test {
  protected:
    // A request is 10 bytes: the start byte A5, eight cells and a check byte that brings the sum
    // to a multiple of 256. For the register 63 request, A5 + 05 + 66 + 3F + 3F is 18E, so the
    // check is 72.
    QuilinkSerial() : SerialFixture("KSER410", 10, "com7") {}
    void SetUp() override {
        ASSERT_EQ(lib_->Entry<KdrvInitValueFn>("Init")(&handle_, kCom), 0);
        ASSERT_NE(handle_, 0);
        ASSERT_EQ(lib_->Entry<KdrvSetConfigFn>("SetConfig")(handle_, 9600, kTimeoutMs, 2), 0);
    }
    void TearDown() override {
        EXPECT_EQ(lib_->Entry<KdrvDoneFn>("Done")(&handle_), 0);
        EXPECT_EQ(handle_, 0);
    }
    Outcome Send(const std::vector<int32_t>& request) {
        return Timed([&](Outcome& o) {
            std::vector<int32_t> cells(KDRV_BUFFER_CELLS, 0);
            std::copy(request.begin(), request.end(), cells.begin());
            o.result = lib_->Entry<KdrvSendFn>("Send")(handle_, cells.data(), o.reply.data(), &o.firstByte,
                                                       &o.status);
        });
    }
};

struct QuilinkCase {
    const char* name;
    std::string reply; // hex; empty: silence
    int32_t expected;
};

// A good reply is 5A, the module address, a status, the request's second cell echoed, four data
// bytes and the check. Noise before 5A is skipped, even the request's own start byte A5. No byte
// at all gives 50, while bytes that make no whole frame give 52. Status 03 becomes 73.
const QuilinkCase kQuilinkCases[] = {
    {"DocumentedReply", "5A 05 00 66 3F 3F 05 05 B3", 0},
    {"NoiseBeforeTheStartByte", "00 FF 13 A5 5A 05 00 66 3F 3F 05 05 B3", 0},
    {"BadCheck", "5A 05 00 66 3F 3F 05 05 B4", 51},
    {"Silence", "", 50},
    {"NoiseOnly", "00 FF 13", 52},
    {"CutShort", "5A 05 00 66 3F", 52},
    {"OtherModuleAddress", "5A 06 00 66 3F 3F 05 05 B2", 53},
    {"ModuleStatusOutOfRange", "5A 05 03 66 00 00 00 00 38", 73},
};

class QuilinkSerialCase : public QuilinkSerial, public testing::WithParamInterface<QuilinkCase> {};

TEST_P(QuilinkSerialCase, ReadRegister63OfModule5) {
    const Bytes reply = FromHex(GetParam().reply);
    module_.Script([&](const Bytes&) { return reply; });
    const Outcome o = Send({5, 102, 0, 0, 63, 63, 0, 0});
    const auto requests = module_.Requests();
    // Exactly one request, for the failing cases too: the library must not retry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Hex(requests[0]), "A5 05 66 00 00 3F 3F 00 00 72");
    EXPECT_EQ(o.result, GetParam().expected);
    EXPECT_EQ(o.status, GetParam().expected);
    if (GetParam().expected == 0) {
        // firstByte receives the byte after the status, 66, and the reply cells just the four data
        // bytes; the fifth cell must keep its -5.
        EXPECT_EQ(o.firstByte, 0x66);
        EXPECT_EQ(std::vector<int32_t>(o.reply.begin(), o.reply.begin() + 5),
                  (std::vector<int32_t>{0x3F, 0x3F, 5, 5, -5}));
    } else {
        // On failure firstByte is set to 0 and does not stay at its preset -1, while the reply
        // cells are left as they were.
        EXPECT_EQ(o.firstByte, 0);
        EXPECT_EQ(o.reply[0], -5);
    }
    EXPECT_LT(o.elapsed.count(), kTimeoutMs + 400);
    if (GetParam().expected == 50) {
        EXPECT_GE(o.elapsed.count(), kTimeoutMs - 5);
    }
}

INSTANTIATE_TEST_SUITE_P(Module, QuilinkSerialCase, testing::ValuesIn(kQuilinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuilinkSerial, StaleBytesOnTheLineDoNotPassForTheReply) {
    // A reply that came too late for the previous request is already waiting when the next one goes out.
    module_.Script([](const Bytes& r) {
        // r[2] is the second request cell: 0 in the first Send, 1 in the second. The first gets
        // its valid reply twice and the second gets silence, so a result of 0 for the second would
        // mean that the leftover copy was accepted.
        return r[2] == 0 ? FromHex("5A 01 00 00 78 56 34 12 91 5A 01 00 00 78 56 34 12 91") : Bytes{};
    });
    ASSERT_EQ(Send({1, 0, 64, 0, 0, 0, 0, 0}).result, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Outcome o = Send({1, 1, 64, 0, 0, 0, 0, 0});
    EXPECT_EQ(o.result, 50);
}

// ---- Modbus RTU on COM 7 ----

class ModbusSerial : public SerialFixture, public testing::Test {
  protected:
    ModbusSerial() : SerialFixture("KMSER410", 14, "COM7") {}
    void SetUp() override {
        ASSERT_EQ(lib_->Entry<KdrvInitValueFn>("Init")(&handle_, kCom), 0);
        ASSERT_NE(handle_, 0);
        ASSERT_EQ(SetConfig(9600, kTimeoutMs, 1), 0);
    }
    void TearDown() override { EXPECT_EQ(lib_->Entry<KdrvDoneFn>("Done")(&handle_), 0); }
    int32_t SetConfig(int32_t speed, int32_t timeout, int32_t parity) {
        return lib_->Entry<KdrvSetConfigParityFn>("SetConfig")(handle_, speed, timeout, 2, parity);
    }
    // The request goes over without padding, since this Send is told the number of cells;
    // cellCount must not exceed the size of request.
    Outcome Send(const std::vector<int32_t>& request, int32_t cellCount = 12) {
        return Timed([&](Outcome& o) {
            o.result = lib_->Entry<KdrvSendModbusFn>("Send")(handle_, request.data(), cellCount,
                                                             o.reply.data(), &o.count, &o.status);
        });
    }
};

// Module 5, function 69 (0x45), a byte count of 0 and 8, then the same eight cells that the
// Quilink-2 test sends. The library adds the two CRC bytes, which makes 14.
const std::vector<int32_t> kReadRegister63 = {5, 69, 0, 8, 5, 102, 0, 0, 63, 63, 0, 0};

struct ModbusCase {
    const char* name;
    Bytes reply;
    int32_t expected;
};

// WithCrc gives a faulty frame a valid CRC, so that the case reaches the check it is about and
// does not end in 51. C5 is 0x45 with the high bit set, the Modbus mark of an exception: codes 01
// and 03 become 61 and 63, the unlisted 0B becomes 60. A count of 01 00 is 256 bytes, hence 56.
// Module status 02 becomes 72.
const ModbusCase kModbusCases[] = {
    {"DocumentedReply", FromHex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF"), 0},
    {"ExceptionIllegalFunction", FromHex("05 C5 01 F3 51"), 61},
    {"ExceptionIllegalDataValue", FromHex("05 C5 03 72 90"), 63},
    {"ExceptionUnlisted", WithCrc(FromHex("05 C5 0B")), 60},
    {"BadCrc", FromHex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BE"), 51},
    {"Silence", {}, 50},
    {"CountBeyondAnyFrame", FromHex("05 45 01 00 05 00 00 66"), 56},
    {"CountOtherThanEight", WithCrc(FromHex("05 45 00 02 05 00")), 52},
    {"OtherFunction", WithCrc(FromHex("05 03 02 00 01")), 52},
    {"CutShort", FromHex("05 45 00 08 05 00"), 52},
    {"OtherModuleAddress", WithCrc(FromHex("06 45 00 08 06 00 00 66 3F 3F 05 05")), 53},
    {"ModuleStatusUnknownItem", WithCrc(FromHex("05 45 00 08 05 02 00 66 00 00 00 00")), 72},
};

class ModbusSerialCase : public ModbusSerial, public testing::WithParamInterface<ModbusCase> {};

TEST_P(ModbusSerialCase, ReadRegister63OfModule5) {
    module_.Script([&](const Bytes&) { return GetParam().reply; });
    const Outcome o = Send(kReadRegister63);
    const auto requests = module_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Hex(requests[0]), "05 45 00 08 05 66 00 00 3F 3F 00 00 B1 E2");
    EXPECT_EQ(o.result, GetParam().expected);
    EXPECT_EQ(o.status, GetParam().expected);
    if (GetParam().expected == 0) {
        // The frame as received, CRC included, and not one cell more.
        const Bytes& frame = GetParam().reply;
        for (size_t i = 0; i < frame.size(); ++i) {
            EXPECT_EQ(o.reply[i], frame[i]) << "cell " << i;
        }
        EXPECT_EQ(o.reply[frame.size()], -5);
    } else {
        EXPECT_EQ(o.reply[0], -5) << "a failed exchange leaves the work area alone";
    }
    EXPECT_LT(o.elapsed.count(), kTimeoutMs + 400);
}

INSTANTIATE_TEST_SUITE_P(Module, ModbusSerialCase, testing::ValuesIn(kModbusCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModbusSerial, DamagedRepliesEndInACodeAndStayInsideTheWorkArea) {
    ASSERT_EQ(SetConfig(115200, 100, 1), 0);
    const Bytes good = FromHex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF");
    std::mt19937 random(1410);
    for (int round = 0; round < 60; ++round) {
        Bytes reply = good;
        // Flip a few bytes, sometimes cut the frame or let it run on.
        for (int k = 0; k < 1 + round % 3; ++k) {
            reply[random() % reply.size()] = static_cast<uint8_t>(random());
        }
        // Rounds 1, 5, 9 and so on cut the 14 bytes to between 0 and 13, where 0 means silence;
        // rounds 2, 6, 10 and so on add 1 to 40 bytes; the others keep the length.
        if (round % 4 == 1) {
            reply.resize(random() % reply.size());
        } else if (round % 4 == 2) {
            reply.insert(reply.end(), 1 + random() % 40, static_cast<uint8_t>(random()));
        }
        module_.Script([&](const Bytes&) { return reply; });
        const Outcome o = Send(kReadRegister63);
        EXPECT_TRUE(o.result == 0 || (o.result >= 50 && o.result <= 76)) << Hex(reply) << " -> " << o.result;
        EXPECT_EQ(o.status, o.result);
        EXPECT_LT(o.elapsed.count(), 100 + 400);
        // Received bytes cannot be -5, so the first -5 marks the end of what the library wrote. It
        // must lie within 256 cells, with no write beyond it.
        const auto untouched =
            std::find_if(o.reply.begin(), o.reply.end(), [](int32_t c) { return c == -5; });
        EXPECT_LE(untouched - o.reply.begin(), 256);
        EXPECT_TRUE(std::all_of(untouched, o.reply.end(), [](int32_t c) { return c == -5; })) << Hex(reply);
    }
}

TEST_F(ModbusSerial, RequestOfAnotherSizeIsRefusedUnsent) {
    const Outcome o = Send(kReadRegister63, 11);
    EXPECT_EQ(o.result, 55);
    EXPECT_EQ(o.status, 55);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(module_.Requests().empty());
}

TEST_F(ModbusSerial, LeavesTheInterFrameSilenceBeforeEachRequest) {
    // 3.5 characters of 11 bits at 1200 Bd: 32 ms.
    ASSERT_EQ(SetConfig(1200, 1000, 0), 0);
    module_.Script([](const Bytes&) { return FromHex("05 45 00 08 05 00 00 66 3F 3F 05 05 7C BF"); });
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Send(kReadRegister63).result, 0);
    }
    const auto gaps = module_.Gaps();
    ASSERT_EQ(gaps.size(), 2u);
    for (const auto gap : gaps) {
        // The limit is about 1 ms below the computed 32 ms, as slack for the measurement.
        EXPECT_GE(gap.count(), 31000);
    }
}

struct LineCase {
    int32_t speed;
    int32_t parity;
    speed_t constant;
    // True for parity code 0 and false for 1 and 2 in the cases below: the second stop bit takes
    // the place of the parity bit, which keeps a character at 11 bits.
    bool twoStopBits;
};

class ModbusLineSettings : public ModbusSerial, public testing::WithParamInterface<LineCase> {};

TEST_P(ModbusLineSettings, SetConfigSetsSpeedParityAndStopBits) {
    ASSERT_EQ(SetConfig(GetParam().speed, 500, GetParam().parity), 0);
    const termios tio = module_.LineSettings();
    EXPECT_EQ(cfgetospeed(&tio), GetParam().constant);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // A pseudo-terminal cannot hold parity (the library accepts the code all the same); the stop bits
    // show that it took the parity into account.
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, GetParam().twoStopBits);
    int32_t speed = 0, timeout = 0, fourth = 0, parity = -1;
    ASSERT_EQ(lib_->Entry<KdrvGetConfigParityFn>("GetConfig")(handle_, &speed, &timeout, &fourth, &parity),
              0);
    EXPECT_EQ(speed, GetParam().speed);
    EXPECT_EQ(timeout, 500);
    EXPECT_EQ(fourth, 2);
    EXPECT_EQ(parity, GetParam().parity);
}

INSTANTIATE_TEST_SUITE_P(Lines, ModbusLineSettings,
                         testing::Values(LineCase{600, 0, B600, true}, LineCase{19200, 1, B19200, false},
                                         LineCase{115200, 2, B115200, false}),
                         [](const auto& info) { return std::to_string(info.param.speed); });

TEST_F(ModbusSerial, SetConfigRefusesWhatTheLineCannotDoAndKeepsTheLastGoodSettings) {
    struct Bad {
        int32_t speed, timeout, parity, expected;
    };
    // These sets also carry a timeout or parity different from the 300 ms and parity 1 of SetUp,
    // so a call that stored part of its arguments before refusing would show in GetConfig below.
    for (const Bad& b : {Bad{12345, 500, 0, 23}, Bad{0, 500, 0, 23}, Bad{9600, 500, 3, 24},
                         Bad{9600, 500, -1, 24}, Bad{9600, 0, 0, 57}, Bad{9600, 70000, 0, 57}}) {
        EXPECT_EQ(SetConfig(b.speed, b.timeout, b.parity), b.expected)
            << b.speed << " " << b.timeout << " " << b.parity;
    }
    int32_t speed = 0, timeout = 0, fourth = 0, parity = -1;
    ASSERT_EQ(lib_->Entry<KdrvGetConfigParityFn>("GetConfig")(handle_, &speed, &timeout, &fourth, &parity),
              0);
    EXPECT_EQ(speed, 9600);
    EXPECT_EQ(timeout, kTimeoutMs);
    EXPECT_EQ(parity, 1);
}

// ---- Opening a port ----

TEST(ComMapping, PortsThatCannotBeOpened) {
    TempDir dir;
    dir.Write("other.txt", "not a terminal");
    dir.Write("kdrvports.conf", "COM3 = " + (dir.Path() / "other.txt").string() +
                                    "\nCOM4 = " + (dir.Path() / "missing").string() + "\n");
    DriverLib lib("KSER410", dir.Path());
    struct Case {
        int32_t com, expected;
    };
    // 0 and -3 are no COM numbers. COM3 maps to a file that exists but is no terminal, so it
    // cannot be opened as a port; COM4 maps to a path that does not exist, so the port is not
    // found.
    for (const Case& c : {Case{0, 20}, Case{-3, 20}, Case{3, 22}, Case{4, 21}}) {
        int32_t handle = 99;
        EXPECT_EQ(lib.Entry<KdrvInitValueFn>("Init")(&handle, c.com), c.expected) << "COM" << c.com;
        EXPECT_EQ(handle, 0);
    }
    // A port without a mapping falls back to /dev/ttyS with the number less one. This is checked
    // only where that device is absent, since otherwise the result depends on the machine.
    if (access("/dev/ttyS250", F_OK) != 0) {
        int32_t handle = 0;
        EXPECT_EQ(lib.Entry<KdrvInitValueFn>("Init")(&handle, 251), 21) << "unmapped COM251 is /dev/ttyS250";
    }
}

// Each connection on its own pseudo-terminal: a port is held by one connection at a time.
TEST(ComMapping, HandlesAreDistinctPerConnectionAndTheTableIsBounded) {
    // Closes the pseudo-terminals even when an ASSERT leaves the test early. Declared before the
    // library, so it is destroyed after it.
    struct Ptys {
        std::vector<testutil::RawPty> all;
        ~Ptys() {
            for (const auto& p : all) {
                close(p.slave);
                close(p.master);
            }
        }
    } ptys;
    TempDir dir;
    std::string map;
    for (int com = 1; com <= 100; ++com) {
        ptys.all.push_back(testutil::OpenRawPty());
        map += "COM" + std::to_string(com) + "=" + ptys.all.back().slaveName + "\n";
    }
    dir.Write("kdrvports.conf", map);
    DriverLib lib("KSER410", dir.Path());
    const auto init = lib.Entry<KdrvInitValueFn>("Init");
    const auto done = lib.Entry<KdrvDoneFn>("Done");
    std::vector<int32_t> handles;
    int32_t h = 0;
    // The next port is the number of open handles plus one, so COM1 to COM99. The loop ends early
    // when Init fails, so a smaller table also passes, provided it then answers 3.
    while (handles.size() < 99 && init(&h, static_cast<int32_t>(handles.size()) + 1) == 0) {
        handles.push_back(h);
    }
    EXPECT_EQ(init(&h, 100), 3) << "a full table says so";
    ASSERT_GE(handles.size(), 2u);
    std::sort(handles.begin(), handles.end());
    EXPECT_EQ(std::adjacent_find(handles.begin(), handles.end()), handles.end());
    EXPECT_GT(handles.front(), 0);
    for (int32_t handle : handles) {
        // Done sets its argument to 0, so the copy is closed and the original number is kept to
        // try closing it again.
        int32_t copy = handle;
        EXPECT_EQ(done(&copy), 0);
        EXPECT_EQ(done(&handle), 1) << "closed twice";
    }
}

// A second opener of a port in use, in this library, another one or another program, is refused
// with its own code until the first closes; the port is free again after Done.
TEST(ComMapping, APortInUseIsRefusedAsBusyUntilClosed) {
    FakeModule module(10);
    TempDir dir;
    // Both keys lead to one device, so the two libraries compete for the same port.
    dir.Write("kdrvports.conf", "COM2=" + module.SlaveName() + "\nUX-1410=" + module.SlaveName() + "\n");
    DriverLib serial("KSER410", dir.Path());
    DriverLib usb("KUX1410", dir.Path());
    const auto init = serial.Entry<KdrvInitValueFn>("Init");
    const auto done = serial.Entry<KdrvDoneFn>("Done");
    int32_t first = 0;
    ASSERT_EQ(init(&first, 2), 0);
    int32_t second = 99;
    EXPECT_EQ(init(&second, 2), 29) << "the same port twice in one library";
    EXPECT_EQ(second, 0);
    EXPECT_EQ(serial.ErrorText(29), "Sériový port je obsazen jiným programem");
    int32_t other = 99;
    EXPECT_EQ(usb.Entry<KdrvInitHandleFn>("Init")(&other), 29) << "the same port through another library";
    ASSERT_EQ(done(&first), 0);
    ASSERT_EQ(init(&second, 2), 0) << "free again once closed";
    EXPECT_EQ(done(&second), 0);
}

TEST(UsbConverter, OpensTheMappedDeviceAndExchanges) {
    FakeModule module(10);
    TempDir dir;
    dir.Write("kdrvports.conf", "UX-1410 = " + module.SlaveName() + "\n");
    DriverLib lib("KUX1410", dir.Path());
    int32_t handle = 0;
    ASSERT_EQ(lib.Entry<KdrvInitHandleFn>("Init")(&handle), 0);
    ASSERT_EQ(lib.Entry<KdrvSetConfigFn>("SetConfig")(handle, 115200, kTimeoutMs, 2), 0);
    // Data bytes 31 2E 30 33 are the characters 1.03, and C8 is the 200 of request cell 1
    // returned.
    module.Script([](const Bytes&) { return FromHex("5A 01 00 C8 31 2E 30 33 1B"); });
    std::vector<int32_t> request(KDRV_BUFFER_CELLS, 0), reply(KDRV_BUFFER_CELLS, 0);
    request[0] = 1;
    request[1] = 200;
    request[2] = 2;
    int32_t first = 0, status = -1;
    EXPECT_EQ(lib.Entry<KdrvSendFn>("Send")(handle, request.data(), reply.data(), &first, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(reply.begin(), reply.begin() + 4), "1.03");
    EXPECT_EQ(lib.Entry<KdrvDoneFn>("Done")(&handle), 0);
}

TEST(UsbConverter, WithoutMappingOrAdapterInitSaysNotFound) {
    TempDir dir;
    DriverLib lib("KUX1410", dir.Path());
    int32_t handle = 0;
    const int32_t rc = lib.Entry<KdrvInitHandleFn>("Init")(&handle);
    // A USB serial adapter on the machine may be found without a mapping. The handle is then valid
    // and is closed before the skip, which leaves the test.
    if (rc == 0) {
        lib.Entry<KdrvDoneFn>("Done")(&handle);
        GTEST_SKIP() << "this machine has a USB serial adapter";
    }
    EXPECT_EQ(rc, 28);
    EXPECT_EQ(lib.ErrorText(rc), "Převodník UX-1410 nebyl nalezen");
}

} // namespace
