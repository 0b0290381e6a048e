// Every entry point called thousands of times through the function types the binding uses, against
// the real driver libraries and against the plain C library that declares its calling convention
// on its own. A caller and a library that disagree on who removes the arguments (stdcall against
// cdecl) move the stack pointer by the argument bytes on every call; the loops below see that at
// once, or the program falls over within a few thousand calls.
#include "KdrvAbi.h"
#include "data/Dekl.h"
#include "drivers/Kdrv410.h"
#include "platform/Loader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace {

constexpr int kPasses = 4000;
constexpr int32_t kNotInitialised = 1;

const char* const kPrefixes[] = {"KSER410", "KDX410",   "KDX1410", "KUX1410",
                                 "KNX1410", "KMSER410", "KDX1440Q"};

// Where the caller's stack pointer stands at this call: the same on every pass of a loop, unless a
// call made in the loop left it moved.
__attribute__((noinline, noipa)) uintptr_t StackMark() {
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

// Runs body kPasses times within one frame and fails at the first pass that finds the stack pointer
// moved.
template <typename Body> void Hammer(const std::string& what, Body&& body) {
    uintptr_t first = 0;
    for (int pass = 0; pass < kPasses; ++pass) {
        const uintptr_t mark = StackMark();
        if (pass == 0) {
            first = mark;
        } else if (mark != first) {
            ADD_FAILURE() << what << ": the stack pointer moved by " << static_cast<intptr_t>(mark - first)
                          << " bytes in " << pass << " calls";
            return;
        }
        body();
    }
}

class Library {
  public:
    Library(const std::string& folder, const std::string& prefix) : prefix_(prefix) {
        std::string error;
        lib_ = platform::LoadSharedLibrary(folder, prefix + ".DLL", &error);
        EXPECT_NE(lib_, nullptr) << prefix << ": " << error;
    }
    ~Library() { platform::FreeSharedLibrary(lib_); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    template <typename Fn> Fn Entry(const char* suffix) const {
        const auto fn = reinterpret_cast<Fn>(platform::FindSymbol(lib_, (prefix_ + "_" + suffix).c_str()));
        EXPECT_NE(fn, nullptr) << prefix_ << "_" << suffix;
        return fn;
    }
    bool Loaded() const { return lib_ != nullptr; }

  private:
    std::string prefix_;
    platform::LibraryHandle lib_ = nullptr;
};

class RealLibrary : public testing::TestWithParam<uint8_t> {};

TEST_P(RealLibrary, EveryEntryPointKeepsTheStack) {
    const uint8_t kind = GetParam();
    const std::string prefix = kPrefixes[kind];
    Library lib(KDRV_LIB_DIR, prefix);
    ASSERT_TRUE(lib.Loaded());
    const bool modbus = kind == 5;

    const auto version = lib.Entry<KdrvVersionFn>("Version");
    Hammer(prefix + "_Version", [&] {
        int32_t v = 0;
        EXPECT_EQ(version(&v), 0);
        EXPECT_NE(v, 0);
    });

    // _Init fails on this machine for every kind but the LAN library, which is given an IP version
    // it refuses: no port, card or socket is opened thousands of times.
    if (kind == 0 || kind == 1 || kind == 5) {
        const auto init = lib.Entry<KdrvInitValueFn>("Init");
        Hammer(prefix + "_Init", [&] {
            int32_t h = 5;
            EXPECT_NE(init(&h, kind == 1 ? 0x300 : 250), 0);
            EXPECT_EQ(h, 0);
        });
    } else if (kind == 2 || kind == 3) {
        const auto init = lib.Entry<KdrvInitHandleFn>("Init");
        Hammer(prefix + "_Init", [&] {
            int32_t h = 5;
            EXPECT_NE(init(&h), 0);
        });
    } else {
        const auto init = lib.Entry<KdrvInitBlockFn>("Init");
        KdrvBlock block{};
        block.cells[1] = 9;
        block.cells[2] = 1000;
        block.cells[3] = 6;
        block.ipText = "127.0.0.1";
        Hammer(prefix + "_Init", [&] {
            int32_t h = 5;
            EXPECT_NE(init(&h, &block), 0);
        });
    }

    int32_t speed = 0, timeout = 0, fourth = 0, parity = 0;
    if (modbus) {
        const auto set = lib.Entry<KdrvSetConfigParityFn>("SetConfig");
        const auto get = lib.Entry<KdrvGetConfigParityFn>("GetConfig");
        Hammer(prefix + "_SetConfig", [&] { EXPECT_EQ(set(0, 9600, 500, 2, 1), kNotInitialised); });
        Hammer(prefix + "_GetConfig",
               [&] { EXPECT_EQ(get(0, &speed, &timeout, &fourth, &parity), kNotInitialised); });
    } else {
        const auto set = lib.Entry<KdrvSetConfigFn>("SetConfig");
        const auto get = lib.Entry<KdrvGetConfigFn>("GetConfig");
        Hammer(prefix + "_SetConfig", [&] { EXPECT_EQ(set(0, 9600, 500, 2), kNotInitialised); });
        Hammer(prefix + "_GetConfig", [&] { EXPECT_EQ(get(0, &speed, &timeout, &fourth), kNotInitialised); });
    }

    static TCellArray request{}, reply{};
    if (modbus) {
        const auto send = lib.Entry<KdrvSendModbusFn>("Send");
        Hammer(prefix + "_Send", [&] {
            int32_t count = 0, status = 0;
            EXPECT_EQ(send(0, request.data(), 12, reply.data(), &count, &status), kNotInitialised);
        });
    } else {
        const auto send = lib.Entry<KdrvSendFn>("Send");
        Hammer(prefix + "_Send", [&] {
            int32_t first = 0, status = 0;
            EXPECT_EQ(send(0, request.data(), reply.data(), &first, &status), kNotInitialised);
        });
    }

    const auto done = lib.Entry<KdrvDoneFn>("Done");
    Hammer(prefix + "_Done", [&] {
        int32_t h = 0;
        EXPECT_EQ(done(&h), kNotInitialised);
    });

    const auto error = lib.Entry<KdrvErrorFn>("Error");
    static TCellArray text{};
    Hammer(prefix + "_Error", [&] {
        text[0] = -1;
        EXPECT_EQ(error(0, text.data()), 0);
        EXPECT_NE(text[0], -1);
    });
}

INSTANTIATE_TEST_SUITE_P(AllKinds, RealLibrary, testing::Range<uint8_t>(0, 7),
                         [](const auto& info) { return std::string(kPrefixes[info.param]); });

// The binding's own calls, into the library that declares its convention without the program's
// header: every wrapper, with results that show the arguments arrived in order.
class PlainThroughBinding : public testing::TestWithParam<uint8_t> {};

TEST_P(PlainThroughBinding, ThousandsOfExchangesKeepTheStack) {
    const uint8_t kind = GetParam();
    DriverSetLibraryFolder(PLAIN_DRIVER_DIR);
    Hammer(std::string("binding, kind ") + std::to_string(kind), [&] {
        TDriverParams params{};
        params.cells[0] = 3;
        uint32_t handle = 0;
        ASSERT_EQ(DriverInit(kind, handle, params), 0);
        EXPECT_EQ(handle, 1003u);
        EXPECT_EQ(DriverSetConfig(kind, handle, 9600, 500, 2, 1), 0);
        uint8_t d1 = 0, d2 = 63, d3 = 63, d4 = 0, d5 = 0, status = 99;
        static TCellArray reply{};
        ModuleCommand(kind, handle, 5, ReadRegister, 0, d1, d2, d3, d4, d5, status, reply);
        EXPECT_EQ(status, 0);
        // The library echoes the request: D2 to D5 are its first four cells.
        const std::array<uint8_t, 5> echo = kind == 5 ? std::array<uint8_t, 5>{0xA5, 5, 69, 0, 8}
                                                      : std::array<uint8_t, 5>{0xA5, 5, 102, 0, 0};
        EXPECT_EQ((std::array<uint8_t, 5>{d1, d2, d3, d4, d5}), echo);
        static TCellArray text{};
        EXPECT_EQ(DriverErrorText(kind, 7, text), 0);
        EXPECT_EQ(BufferToText(text), "plain 7");
        EXPECT_EQ(DriverDone(kind, handle), 0);
        EXPECT_EQ(handle, 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(QuilinkAndModbus, PlainThroughBinding, testing::Values<uint8_t>(0, 5),
                         [](const auto& info) { return "Kind" + std::to_string(info.param); });

} // namespace
