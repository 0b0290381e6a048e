// On 32-bit x86 every entry point of the seven driver libraries removes its own arguments from the
// stack (stdcall): the 32-bit callers of these libraries push the arguments and leave it to the
// callee to take them off. A thunk pushes each export's arguments by hand, calls it and measures how
// far the stack pointer came back, so that a library built with the other convention (the caller
// removes them) is seen at its first call, whatever the caller's own declaration says.
#include "KdrvAbi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#if !defined(__i386__)
#error "this suite measures the 32-bit x86 stack"
#endif

extern "C" int32_t trivex_abi_probe(void* fn, const uint32_t* args, int32_t count, int32_t* result);

// Pushes args[count-1] .. args[0] on a 16-byte aligned stack, calls fn, stores what fn returned in
// *result and returns the bytes fn removed from the stack. Restores the stack from its own frame, so
// a callee that removes too many or too few bytes cannot harm the caller.
asm(R"(
    .text
    .globl trivex_abi_probe
    .type trivex_abi_probe, @function
trivex_abi_probe:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    andl $-16, %esp
    leal 0(,%ecx,4), %edx
    negl %edx
    andl $15, %edx
    subl %edx, %esp
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl %esp, %edi
    call *8(%ebp)
    movl %esp, %ecx
    subl %edi, %ecx
    movl 20(%ebp), %edx
    movl %eax, (%edx)
    movl %ecx, %eax
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size trivex_abi_probe, .-trivex_abi_probe
)");

namespace {

constexpr int kPasses = 4000;
constexpr int32_t kNotInitialised = 1;

const char* const kPrefixes[] = {"KSER410", "KDX410",   "KDX1410", "KUX1410",
                                 "KNX1410", "KMSER410", "KDX1440Q"};

uint32_t Word(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

int32_t __attribute__((stdcall, noinline)) CalleeRemovesThree(int32_t a, int32_t b, int32_t c) {
    return a * 100 + b * 10 + c;
}
int32_t __attribute__((cdecl, noinline)) CallerRemovesThree(int32_t a, int32_t b, int32_t c) {
    return a * 100 + b * 10 + c;
}
int32_t __attribute__((stdcall, noinline))
CalleeRemovesSix(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
    return a + b + c + d + e + f;
}

// The probe itself tells the two conventions apart and passes the arguments in order; otherwise the
// measurements below would prove nothing.
TEST(AbiProbe, MeasuresWhatTheCalleeRemoves) {
    const uint32_t args[] = {1, 2, 3, 4, 5, 6};
    int32_t result = 0;
    EXPECT_EQ(trivex_abi_probe(reinterpret_cast<void*>(&CalleeRemovesThree), args, 3, &result), 12);
    EXPECT_EQ(result, 123);
    EXPECT_EQ(trivex_abi_probe(reinterpret_cast<void*>(&CallerRemovesThree), args, 3, &result), 0);
    EXPECT_EQ(result, 123);
    EXPECT_EQ(trivex_abi_probe(reinterpret_cast<void*>(&CalleeRemovesSix), args, 6, &result), 24);
    EXPECT_EQ(result, 21);
}

struct Call {
    const char* suffix;
    std::vector<uint32_t> args;
    std::function<void(int32_t)> check;
};

class Exports : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        const std::string file = std::string(KDRV_LIB_DIR) + "/lib" + kPrefixes[GetParam()] + ".so";
        lib_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
    }
    void TearDown() override {
        if (lib_ != nullptr)
            dlclose(lib_);
    }
    void* Entry(const char* suffix) const {
        return dlsym(lib_, (std::string(kPrefixes[GetParam()]) + "_" + suffix).c_str());
    }
    void* lib_ = nullptr;
};

// Each export, kPasses times, with the arguments the interface gives it: every call removes exactly
// four bytes per argument and answers as a library that has opened nothing answers.
TEST_P(Exports, EveryEntryPointRemovesExactlyItsArguments) {
    const int kind = GetParam();
    const bool modbus = kind == 5;
    int32_t version = 0, handle = 5, speed = 0, timeout = 0, fourth = 0, parity = 0, first = 0, status = 0,
            count = 0;
    static int32_t request[KDRV_BUFFER_CELLS], reply[KDRV_BUFFER_CELLS], text[KDRV_BUFFER_CELLS];
    KdrvBlock block{};
    block.cells[1] = 9;
    block.cells[2] = 1000;
    block.cells[3] = 6; // an IP version the LAN library refuses: no socket opened thousands of times
    block.ipText = "127.0.0.1";

    const auto is = [](int32_t want) { return [want](int32_t got) { EXPECT_EQ(got, want); }; };
    // On this machine _Init finds no port, card or converter, and refuses the IP version.
    const auto refused = [](int32_t got) { EXPECT_NE(got, 0); };
    std::vector<Call> calls;
    calls.push_back({"Version", {Word(&version)}, [&](int32_t got) {
                         EXPECT_EQ(got, 0);
                         EXPECT_NE(version, 0);
                     }});
    if (kind == 0 || kind == 1 || kind == 5) {
        calls.push_back({"Init", {Word(&handle), kind == 1 ? 0x300u : 250u}, refused});
    } else if (kind == 2 || kind == 3) {
        calls.push_back({"Init", {Word(&handle)}, refused});
    } else {
        calls.push_back({"Init", {Word(&handle), Word(&block)}, refused});
    }
    if (modbus) {
        calls.push_back({"SetConfig", {0, 9600, 500, 2, 1}, is(kNotInitialised)});
        calls.push_back({"GetConfig",
                         {0, Word(&speed), Word(&timeout), Word(&fourth), Word(&parity)},
                         is(kNotInitialised)});
        calls.push_back(
            {"Send", {0, Word(request), 12, Word(reply), Word(&count), Word(&status)}, is(kNotInitialised)});
    } else {
        calls.push_back({"SetConfig", {0, 9600, 500, 2}, is(kNotInitialised)});
        calls.push_back({"GetConfig", {0, Word(&speed), Word(&timeout), Word(&fourth)}, is(kNotInitialised)});
        calls.push_back(
            {"Send", {0, Word(request), Word(reply), Word(&first), Word(&status)}, is(kNotInitialised)});
    }
    int32_t doneHandle = 0;
    calls.push_back({"Done", {Word(&doneHandle)}, is(kNotInitialised)});
    calls.push_back({"Error", {0, Word(text)}, [&](int32_t got) {
                         EXPECT_EQ(got, 0);
                         EXPECT_NE(text[0], -1);
                         text[0] = -1;
                     }});
    text[0] = -1;

    for (const Call& call : calls) {
        void* fn = Entry(call.suffix);
        ASSERT_NE(fn, nullptr) << kPrefixes[kind] << "_" << call.suffix;
        const int32_t want = static_cast<int32_t>(4 * call.args.size());
        for (int pass = 0; pass < kPasses; ++pass) {
            int32_t result = 0;
            const int32_t removed =
                trivex_abi_probe(fn, call.args.data(), static_cast<int32_t>(call.args.size()), &result);
            if (removed != want) {
                ADD_FAILURE() << kPrefixes[kind] << "_" << call.suffix << " removed " << removed
                              << " bytes of its " << want << " argument bytes (call " << pass + 1 << ")";
                break;
            }
            call.check(result);
            if (testing::Test::HasFailure())
                break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, Exports, testing::Range(0, 7),
                         [](const auto& info) { return std::string(kPrefixes[info.param]); });

} // namespace
