// The driver binding through the real loader against the scriptable test driver libraries.
#include "TempDir.h"
#include "TestDriverControl.h"
#include "data/Dekl.h"
#include "drivers/Kdrv410.h"
#include "platform/Codepage.h"
#include "platform/Loader.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testdrv::Entry;

namespace {

// Indexed by kind, so the order is part of the contract: the entry gives both the library's file
// name stem and the prefix that its calls carry in the log.
const char* const kPrefixes[] = {"KSER410", "KDX410",   "KDX1410", "KUX1410",
                                 "KNX1410", "KMSER410", "KDX1440Q"};

// The switch has no default, which lets a compiler warn when an enumerator is added; the "?" after
// it covers a value outside the enumeration.
std::string EntryName(Entry e) {
    switch (e) {
    case Entry::Version:
        return "Version";
    case Entry::Init:
        return "Init";
    case Entry::SetConfig:
        return "SetConfig";
    case Entry::GetConfig:
        return "GetConfig";
    case Entry::Send:
        return "Send";
    case Entry::Done:
        return "Done";
    case Entry::Error:
        return "Error";
    case Entry::Load:
        return "Load";
    case Entry::Unload:
        return "Unload";
    }
    return "?";
}

// The call log as "Entry PREFIX" lines, to compare whole sequences.
std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const testdrv::Call& c : testdrv::Calls())
        out.push_back(EntryName(c.entry) + " " + c.prefix);
    return out;
}

// Each cell gets its own value, 1000 plus its index, so a comparison shows both that a cell was
// written and which one. A zeroed array could not tell an untouched cell from one set to 0.
TCellArray Sentinel() {
    TCellArray a;
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = 1000 + static_cast<int32_t>(i);
    return a;
}

using testutil::TempDir;

// The member initialiser stores the current folder before the constructor body changes it. The
// folder belongs to the whole process, so without the restore later tests would run from the
// temporary one.
struct WorkingFolder {
    fs::path before = fs::current_path();
    explicit WorkingFolder(const fs::path& p) { fs::current_path(p); }
    ~WorkingFolder() { fs::current_path(before); }
};

// The bound library is state shared by the whole process and can outlive a test. SetUp therefore
// releases what is still bound first and resets the test driver afterwards, so that the calls of
// that release do not show up in the new test's log.
class Binding : public ::testing::Test {
  protected:
    void SetUp() override {
        DriverSetLibraryFolder(TRIVEX_TESTDRIVER_DIR);
        Release();
        testdrv::Reset();
    }
    void TearDown() override { Release(); }

    // Kind 0 serves for whichever library is bound, because _Done does not depend on the argument
    // form. The result is ignored: with nothing bound it is 10, which is normal here.
    static void Release() {
        uint32_t h = 0;
        DriverDone(0, h);
    }

    // Binds and opens the kind's library, then forgets the calls that took.
    uint32_t Open(uint8_t kind) {
        uint32_t h = 0;
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. A
        // failed open is thus reported, and the test goes on with the handle it got.
        EXPECT_EQ(DriverInit(kind, h, TDriverParams{}), 0);
        testdrv::ClearCalls();
        return h;
    }
};

// --- DriverInit, DriverSetConfig, DriverDone per kind -------------------------------------------

enum class Form { Value, HandleOnly, Block };
// The form says how the kind's _Init takes its parameters: as one value from cell 0, not at all
// beside the handle, or as the block of 16 cells.
struct KindCase {
    uint8_t kind;
    Form form;
};

class KindCycle : public Binding, public ::testing::WithParamInterface<KindCase> {};

// Runs one complete life of a library and checks what crosses the boundary in both directions:
// arguments going in, and handle and results coming back. The handle and result values differ from
// each other, so a mixed-up one cannot pass unnoticed.
TEST_P(KindCycle, InitSetConfigDoneInTheKindsForm) {
    const auto [kind, form] = GetParam();
    const std::string prefix = kPrefixes[kind];
    const std::string ip = "127.0.0.1";
    // Four different cells, 11 to 14, make a swapped or shifted cell visible. ipText keeps a bare
    // pointer into ip, so that string has to live until DriverInit has returned.
    TDriverParams params{};
    for (int i = 0; i < 4; ++i)
        params.cells[i] = 11 + i;
    params.ipText = ip.c_str();
    // Where a pointer fits in a cell, the LAN library takes cell 0 for the address of its text.
    if (kind == 4 && sizeof(void*) == 4)
        params.cells[0] = static_cast<int32_t>(reinterpret_cast<uintptr_t>(ip.c_str()));
    testdrv::SetInitHandle(-2); // beyond the signed range once the program holds it unsigned
    testdrv::SetResult(Entry::SetConfig, 33);
    testdrv::SetResult(Entry::Done, 44);

    // A start value other than 0 shows that _Init is handed the caller's variable with its
    // content; the log must then report 77.
    uint32_t handle = 77;
    ASSERT_EQ(DriverInit(kind, handle, params), 0);
    // -2 read as an unsigned 32-bit number is 4294967294, or 0xFFFFFFFE. The later calls must turn
    // it back into -2 for the library.
    EXPECT_EQ(handle, 0xFFFFFFFEu);
    EXPECT_EQ(DriverSetConfig(kind, handle, 19200, 500, 2, 1), 33);
    EXPECT_EQ(DriverDone(kind, handle), 44);
    EXPECT_EQ(handle, 0u); // what _Done wrote back

    // Unload follows Done with no further call from the test, so DriverDone itself releases the
    // library, and it does so even though _Done returned 44.
    EXPECT_EQ(Events(), (std::vector<std::string>{"Load " + prefix, "Init " + prefix, "SetConfig " + prefix,
                                                  "Done " + prefix, "Unload " + prefix}));
    const testdrv::Call init = testdrv::Calls(Entry::Init).at(0);
    EXPECT_EQ(init.handle, 77);
    EXPECT_FALSE(init.handleNull);
    switch (form) {
    case Form::Value:
        EXPECT_EQ(init.args, std::vector<int32_t>{11});
        break;
    case Form::HandleOnly:
        EXPECT_TRUE(init.args.empty());
        EXPECT_FALSE(init.hasBlock);
        break;
    case Form::Block:
        ASSERT_TRUE(init.hasBlock);
        // Cell 0 is compared with params and not with 11, because a 32-bit build has put the
        // text's address there. The twelve cells after the fourth must arrive as zeros.
        EXPECT_EQ(std::vector<int32_t>(init.block.begin(), init.block.end()),
                  (std::vector<int32_t>{params.cells[0], 12, 13, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(init.ipText, ip);
        break;
    }
    const testdrv::Call set = testdrv::Calls(Entry::SetConfig).at(0);
    EXPECT_EQ(set.handle, -2);
    // The fourth setting, 1 here, is passed on for kind 5; the other kinds' _SetConfig takes three
    // values and the binding drops it.
    EXPECT_EQ(set.args,
              kind == 5 ? (std::vector<int32_t>{19200, 500, 2, 1}) : (std::vector<int32_t>{19200, 500, 2}));
    EXPECT_EQ(testdrv::Calls(Entry::Done).at(0).handle, -2);
}

INSTANTIATE_TEST_SUITE_P(AllKinds, KindCycle,
                         ::testing::Values(KindCase{0, Form::Value}, KindCase{1, Form::Value},
                                           KindCase{2, Form::HandleOnly}, KindCase{3, Form::HandleOnly},
                                           KindCase{4, Form::Block}, KindCase{5, Form::Value},
                                           KindCase{6, Form::Block}),
                         [](const auto& info) { return "Kind" + std::to_string(info.param.kind); });

// The connection's LAN values as the kind-4 library receives them. A 32-bit library of the original
// form reads the address text through cell 0; everywhere the text also travels in ipText.
TEST_F(Binding, LanBlockCarriesTheAddressTextInCellZeroWhereItFits) {
    TData data;
    data.IpAddress = "127.0.0.1";
    data.UdpPort = 5001;
    data.UdpTimeout = 1500;
    data.IpVersion = 4;
    uint32_t handle = 0;
    ASSERT_EQ(DriverInit(4, handle, LanDriverParams(data)), 0);
    const testdrv::Call init = testdrv::Calls(Entry::Init).at(0);
    ASSERT_TRUE(init.hasBlock);
    // Cell 0 is left out here because its content depends on the pointer size; the branches below
    // check it. Port, time-out and version follow in cells 1 to 3.
    EXPECT_EQ(std::vector<int32_t>(init.block.begin() + 1, init.block.end()),
              (std::vector<int32_t>{5001, 1500, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(init.ipText, "127.0.0.1");
    if constexpr (sizeof(void*) == 4) {
        EXPECT_EQ(init.cell0Text, "127.0.0.1");
    } else {
        EXPECT_EQ(init.block[0], 0);
        EXPECT_TRUE(init.cell0Text.empty());
    }
    EXPECT_EQ(DriverDone(4, handle), 0);
}

// --- libraries that cannot be used -----------------------------------------------------------------

class NotLoadable : public Binding, public ::testing::WithParamInterface<uint8_t> {};

// With an empty folder the load fails before any library code runs. The result carries the kind,
// for instance 104 for kind 4, so that the error text can later be built from the code alone.
TEST_P(NotLoadable, GivesHundredPlusKindAndLeavesNothingBound) {
    const uint8_t kind = GetParam();
    TempDir empty;
    DriverSetLibraryFolder(empty.Path());
    uint32_t handle = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(DriverInit(kind, handle, TDriverParams{}), 100 + kind);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The status text names only the library; the loader's reason goes to standard error.
    const std::string head = std::string("Knihovnu ") + kPrefixes[kind] + ".DLL nelze načíst: ";
    const std::size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << log;
    // At least one character must stand between the colon and the end of the line, which proves
    // that the loader's reason was added without fixing its wording.
    EXPECT_GT(log.find('\n', at), at + head.size()) << "no reason behind the name: " << log;
    TCellArray text = Sentinel();
    // The program's own codes get their text with no library bound, while the two calls below need
    // one and give 10.
    EXPECT_EQ(DriverErrorText(kind, 100 + kind, text), 0);
    EXPECT_EQ(BufferToText(text), std::string("chyba inicializace knihovny ") + kPrefixes[kind] + ".DLL");
    EXPECT_EQ(DriverSetConfig(kind, 1, 9600, 500, 2, 0), 10);
    EXPECT_EQ(DriverDone(kind, handle), 10);
    EXPECT_TRUE(testdrv::Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(AllKinds, NotLoadable, ::testing::Range<uint8_t>(0, 7));

struct MissingCase {
    const char* folder;
    uint8_t kind;
};

class MissingExport : public Binding, public ::testing::WithParamInterface<MissingCase> {};

// The library loads but lacks an export named by its folder, so DriverInit must unload it without
// calling _Init. Hence the log holds just Load and Unload, the caller's handle keeps its 5, and
// the code is 110 plus the kind, for instance 114 for kind 4.
TEST_P(MissingExport, IsRefusedAndReleased) {
    const auto [folder, kind] = GetParam();
    const std::string prefix = kPrefixes[kind];
    DriverSetLibraryFolder(fs::path(TRIVEX_TESTDRIVER_DIR) / folder);
    uint32_t handle = 5;
    EXPECT_EQ(DriverInit(kind, handle, TDriverParams{}), 110 + kind);
    EXPECT_EQ(handle, 5u);
    TCellArray text{};
    EXPECT_EQ(DriverErrorText(kind, 110 + kind, text), 0);
    EXPECT_EQ(BufferToText(text), "chybná knihovna " + prefix + ".DLL");
    // Nothing of the released library is reachable any more.
    TCellArray reply{};
    int32_t first = 0, status = 0;
    EXPECT_EQ(DriverSend(kind, 1, TCellArray{}, reply, first, status), 10);
    // Code 5 is one that a bound library would have to explain, so 10 shows that the _Error slot
    // was emptied as well. A slot left filled would point into unloaded code.
    EXPECT_EQ(DriverErrorText(kind, 5, text), 10);
    EXPECT_EQ(DriverDone(kind, handle), 10);
    EXPECT_EQ(Events(), (std::vector<std::string>{"Load " + prefix, "Unload " + prefix}));
}

// Between them the two variants reach all seven kinds, and kind 5 is tried with both.
INSTANTIATE_TEST_SUITE_P(Variants, MissingExport,
                         ::testing::Values(MissingCase{"no_version", 0}, MissingCase{"no_version", 2},
                                           MissingCase{"no_version", 4}, MissingCase{"no_version", 5},
                                           MissingCase{"no_getconfig", 1}, MissingCase{"no_getconfig", 3},
                                           MissingCase{"no_getconfig", 5}, MissingCase{"no_getconfig", 6}),
                         [](const auto& info) {
                             return std::string(info.param.folder) + "_kind" +
                                    std::to_string(info.param.kind);
                         });

// The working folder is never searched, neither directly nor through a relative library folder.
class WorkingFolderLibrary : public Binding, public ::testing::WithParamInterface<const char*> {};

// Real, loadable copies are placed in the working folder and in a subfolder of it. If either were
// searched, DriverInit would return 0 and the log would show a Load; a plain missing file could
// not prove this.
TEST_P(WorkingFolderLibrary, IsNotLoaded) {
    TempDir work;
    fs::create_directories(work.Path() / "planted");
    const std::string file = platform::PlatformLibraryFileName("KSER410.DLL");
    const fs::path lib = fs::path(TRIVEX_TESTDRIVER_DIR) / file;
    fs::copy_file(lib, work.Path() / file);
    fs::copy_file(lib, work.Path() / "planted" / file);
    TempDir empty;
    const std::string folder = GetParam();
    // An empty parameter selects an absolute folder without libraries, which tests the working
    // folder itself. The other parameters are relative paths that would lead to the copies.
    DriverSetLibraryFolder(folder.empty() ? empty.Path() : fs::path(folder));
    // Declared after both TempDir objects and so destroyed before them: the process has left the
    // working folder by the time that folder's TempDir is destroyed.
    WorkingFolder cwd(work.Path());
    uint32_t handle = 0;
    EXPECT_EQ(DriverInit(0, handle, TDriverParams{}), 100);
    EXPECT_TRUE(testdrv::Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Folders, WorkingFolderLibrary, ::testing::Values("", ".", "planted"));

// --- state of the binding ---------------------------------------------------------------------------

TEST_F(Binding, KindAboveSixEmptiesTheSlotsButKeepsTheLibrary) {
    uint32_t handle = Open(0);
    uint32_t other = 5;
    EXPECT_EQ(DriverInit(7, other, TDriverParams{}), 10);
    EXPECT_EQ(DriverSetConfig(0, handle, 9600, 500, 2, 0), 10);
    TCellArray text = Sentinel();
    EXPECT_EQ(DriverErrorText(0, 5, text), 10);
    EXPECT_EQ(text, Sentinel());
    EXPECT_EQ(DriverDone(0, handle), 10);
    EXPECT_TRUE(testdrv::Calls().empty()); // not called, and not released either

    // The next initialisation releases the library that was left loaded before loading its own.
    EXPECT_EQ(DriverInit(0, handle, TDriverParams{}), 0);
    EXPECT_EQ(Events(), (std::vector<std::string>{"Unload KSER410", "Load KSER410", "Init KSER410"}));
}

// After a failed _Init the caller still needs the library to explain the code, so it stays bound.
// The next DriverInit unloads it, and does so without _Done, because that connection was never
// opened; the expected log shows no Done line.
TEST_F(Binding, FailedInitKeepsTheLibraryForItsTextUntilTheNextInit) {
    testdrv::SetResult(Entry::Init, 7);
    // The library's text is in code page 1250 and BufferToText returns UTF-8, so the accented
    // letter proves the conversion.
    testdrv::SetErrorText(7, platform::Utf8ToCp1250("port COM3 je obsazený"));
    uint32_t handle = 0;
    EXPECT_EQ(DriverInit(0, handle, TDriverParams{}), 7);
    TCellArray text{};
    EXPECT_EQ(DriverErrorText(0, 7, text), 0);
    EXPECT_EQ(BufferToText(text), "port COM3 je obsazený");

    testdrv::SetResult(Entry::Init, 0);
    EXPECT_EQ(DriverInit(5, handle, TDriverParams{}), 0);
    EXPECT_EQ(Events(), (std::vector<std::string>{"Load KSER410", "Init KSER410", "Error KSER410",
                                                  "Unload KSER410", "Load KMSER410", "Init KMSER410"}));
}

// The handle must keep 1234 when nothing is bound; after a real _Done it would be what the library
// wrote. The log starts after Open, so it holds one Done and one Unload, although DriverDone ran
// twice on that handle.
TEST_F(Binding, DoneWithNothingBoundReleasesNothing) {
    uint32_t handle = 1234;
    EXPECT_EQ(DriverDone(3, handle), 10);
    EXPECT_EQ(handle, 1234u);

    handle = Open(3);
    EXPECT_EQ(DriverDone(3, handle), 0);
    EXPECT_EQ(DriverDone(3, handle), 10); // a released library is not called again
    EXPECT_EQ(Events(), (std::vector<std::string>{"Done KUX1410", "Unload KUX1410"}));
}

// Slots follow the argument form: the Quilink-2 kinds share theirs, Modbus has its own, and _Done
// and _Error answer for whichever library is bound.
struct CrossCase {
    // The kind whose library is loaded, the kind passed to the later calls, and whether those
    // calls get through to the library.
    uint8_t bound;
    uint8_t called;
    bool reaches;
};

class CrossKind : public Binding, public ::testing::WithParamInterface<CrossCase> {};

TEST_P(CrossKind, SetConfigAndSendNeedTheBoundForm) {
    const auto [bound, called, reaches] = GetParam();
    const std::string prefix = kPrefixes[bound];
    uint32_t handle = Open(bound);

    const int32_t set = DriverSetConfig(called, handle, 9600, 500, 2, 0);
    // Start values other than 0 make it visible that a refused command clears the data bytes and
    // sets the status, and does not just return.
    uint8_t d1 = 1, d2 = 2, d3 = 3, d4 = 4, d5 = 5, status = 99;
    TCellArray reply{};
    ModuleCommand(called, handle, 1, ReadStatus, 0, d1, d2, d3, d4, d5, status, reply);
    if (reaches) {
        EXPECT_EQ(set, 0);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Events(), (std::vector<std::string>{"SetConfig " + prefix, "Send " + prefix}));
    } else {
        EXPECT_EQ(set, 10);
        EXPECT_EQ(status, 10);
        EXPECT_EQ((std::vector<int>{d1, d2, d3, d4, d5}), (std::vector<int>{0, 0, 0, 0, 0}));
        EXPECT_TRUE(testdrv::Calls().empty());
    }
    // The log starts afresh so that the last comparison covers the text and the release alone,
    // whether or not the first two calls got through.
    testdrv::ClearCalls();
    TCellArray text{};
    // Although another kind is asked, the answer carries the bound library's prefix: with 5 bound
    // and 0 called the text is "KMSER410 chyba 5".
    EXPECT_EQ(DriverErrorText(called, 5, text), 0);
    EXPECT_EQ(BufferToText(text), prefix + " chyba 5");
    EXPECT_EQ(DriverDone(called, handle), 0);
    EXPECT_EQ(Events(), (std::vector<std::string>{"Error " + prefix, "Done " + prefix, "Unload " + prefix}));
}

// Kinds 4 and 2 start in different forms, block and handle only, and still share the later slots.
// Kind 5 shares with none of the others tried here, in either direction.
INSTANTIATE_TEST_SUITE_P(Pairs, CrossKind,
                         ::testing::Values(CrossCase{5, 0, false}, CrossCase{0, 5, false},
                                           CrossCase{6, 5, false}, CrossCase{4, 2, true},
                                           CrossCase{2, 6, true}, CrossCase{5, 5, true}),
                         [](const auto& info) {
                             return "bound" + std::to_string(info.param.bound) + "_called" +
                                    std::to_string(info.param.called);
                         });

// --- DriverErrorText -------------------------------------------------------------------------------

struct TextCase {
    int32_t code;
    uint8_t kind;
    const char* text;
};

class OwnText : public Binding, public ::testing::WithParamInterface<TextCase> {};

// No library is bound, so a text can only come from the program's table. The sentinel shows that
// cell 0 is really set to 0 and not merely found so.
TEST_P(OwnText, ComesFromTheTableWhateverTheKind) {
    const auto [code, kind, expected] = GetParam();
    TCellArray text = Sentinel();
    EXPECT_EQ(DriverErrorText(kind, code, text), 0);
    EXPECT_EQ(text[0], 0);
    EXPECT_EQ(BufferToText(text), expected);
    EXPECT_TRUE(testdrv::Calls().empty());
}

// The code and not the kind picks the library name: 103 with kind 5 gives entry 3, KUX1410, and
// even kind 200 is accepted. The rows sit at the edges of the ranges 100 to 106 and 110 to 116,
// with gaps such as 107 and 109 between them, and negative codes count as unknown and not as
// library codes.
INSTANTIATE_TEST_SUITE_P(Codes, OwnText,
                         ::testing::Values(TextCase{100, 0, "chyba inicializace knihovny KSER410.DLL"},
                                           TextCase{103, 5, "chyba inicializace knihovny KUX1410.DLL"},
                                           TextCase{106, 0, "chyba inicializace knihovny KDX1440Q.DLL"},
                                           TextCase{110, 6, "chybná knihovna KSER410.DLL"},
                                           TextCase{115, 0, "chybná knihovna KMSER410.DLL"},
                                           TextCase{116, 200, "chybná knihovna KDX1440Q.DLL"},
                                           TextCase{117, 5, "chybná délka odpovědi modulu"},
                                           TextCase{107, 0, "neznámý chybový kód"},
                                           TextCase{109, 0, "neznámý chybový kód"},
                                           TextCase{118, 0, "neplatný chybový kód knihovny"},
                                           TextCase{119, 0, "neznámý chybový kód"},
                                           TextCase{-1, 0, "neznámý chybový kód"},
                                           TextCase{INT_MIN, 0, "neznámý chybový kód"}));

TEST_F(Binding, LibraryCodesGoToTheBoundLibrary) {
    TCellArray text = Sentinel();
    EXPECT_EQ(DriverErrorText(0, 5, text), 10); // nothing bound
    EXPECT_EQ(text, Sentinel());

    Open(4);
    // A result other than 0 from _Error must reach the caller unchanged, with the text filled in
    // all the same.
    testdrv::SetResult(Entry::Error, 3);
    // Both ends of the library's range are tried, 99 being the last before the program's own
    // codes. 10 is also what the binding returns when nothing is bound, yet its text is still
    // asked of the library.
    for (int32_t code : {0, 10, 99}) {
        EXPECT_EQ(DriverErrorText(4, code, text), 3);
        EXPECT_EQ(BufferToText(text), "KNX1410 chyba " + std::to_string(code));
    }
    text = Sentinel();
    EXPECT_EQ(DriverErrorText(7, 5, text), 10);
    EXPECT_EQ(text, Sentinel());
    std::vector<int32_t> codes;
    for (const testdrv::Call& c : testdrv::Calls(Entry::Error))
        codes.push_back(c.args.at(0));
    // Three codes for four calls with the library bound: the one with kind 7 was stopped before
    // _Error.
    EXPECT_EQ(codes, (std::vector<int32_t>{0, 10, 99}));
}

// --- ModuleCommand, Quilink-2 ---------------------------------------------------------------------

struct QuilinkCase {
    const char* name;
    // The values stand in the order result of _Send, status, first byte, reply cells; the rows
    // StatusThree and ResultTwelve show the first two apart.
    testdrv::SendReply reply;
    uint8_t status;
    std::vector<int> data; // D1..D5
};

class QuilinkCommand : public Binding, public ::testing::WithParamInterface<QuilinkCase> {};

// One request is sent for every row, and the rows differ in the reply. D1 comes from the first
// byte and D2 to D5 from reply cells 0 to 3, each cut to its low eight bits: 0x107 gives 7 and -1
// gives 0xFF. On failure all five become 0. The status is a byte too, so 266 is reported as 10,
// while 256, whose low byte is 0, becomes 118.
TEST_P(QuilinkCommand, LaysOutTheRequestAndUnpacksTheReply) {
    const QuilinkCase& c = GetParam();
    const uint32_t handle = Open(6);
    testdrv::SetSendReply(c.reply);
    uint8_t d1 = 0, d2 = 59, d3 = 59, d4 = 5, d5 = 0xFF, status = 99;
    TCellArray reply = Sentinel();
    ModuleCommand(6, handle, 9, WriteRegister, 0, d1, d2, d3, d4, d5, status, reply);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ((std::vector<int>{d1, d2, d3, d4, d5}), c.data);
    const testdrv::Call send = testdrv::Calls(Entry::Send).at(0);
    EXPECT_EQ(send.handle, static_cast<int32_t>(handle));
    // The cells are address, command, parameter and D1 to D5. The byte 0xFF must travel as 255;
    // passing it through a signed type would make it -1.
    EXPECT_EQ(send.request, (std::vector<int32_t>{9, 103, 0, 0, 59, 59, 5, 255}));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, QuilinkCommand,
    ::testing::Values(
        QuilinkCase{"Success", testdrv::QuilinkReply(7, {65, 66, 67, 68}), 0, {7, 65, 66, 67, 68}},
        QuilinkCase{"LowEightBits",
                    testdrv::QuilinkReply(0x107, {0x141, -1, 0x200, 0x80}),
                    0,
                    {7, 0x41, 0xFF, 0, 0x80}},
        QuilinkCase{"StatusThree", {0, 3, 7, {65, 66, 67, 68}}, 3, {0, 0, 0, 0, 0}},
        QuilinkCase{"ResultTwelve", {12, 0, 7, {65, 66, 67, 68}}, 12, {0, 0, 0, 0, 0}},
        // A failure whose low byte is 0 must not read as success: the program's own code 118.
        QuilinkCase{"Status256", {0, 256, 7, {65, 66, 67, 68}}, 118, {0, 0, 0, 0, 0}},
        QuilinkCase{"Result512", {512, 0, 7, {65, 66, 67, 68}}, 118, {0, 0, 0, 0, 0}},
        QuilinkCase{"StatusMinus256", {0, -256, 7, {65, 66, 67, 68}}, 118, {0, 0, 0, 0, 0}},
        QuilinkCase{"Result266", {266, 0, 7, {65, 66, 67, 68}}, 10, {0, 0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Handle 0 means no connection, and the call returns before it touches an output; even the status
// keeps 77. Callers thus cannot read the status as a result of such a call. Kind 5, which is not
// bound here, shows that this check comes before the one for the slot, which would give 10.
TEST_F(Binding, HandleZeroSendsNothingAndChangesNothing) {
    Open(0);
    uint8_t d1 = 1, d2 = 2, d3 = 3, d4 = 4, d5 = 5, status = 77;
    TCellArray reply = Sentinel();
    for (uint8_t kind : {0, 5}) {
        ModuleCommand(kind, 0, 1, ReadItem, 64, d1, d2, d3, d4, d5, status, reply);
        EXPECT_EQ((std::vector<int>{d1, d2, d3, d4, d5, status}), (std::vector<int>{1, 2, 3, 4, 5, 77}));
        EXPECT_EQ(reply, Sentinel());
    }
    EXPECT_TRUE(testdrv::Calls().empty());
}

TEST_F(Binding, KindAboveSixReachesNoEntryPoint) {
    uint32_t handle = Open(0);
    EXPECT_EQ(DriverSetConfig(7, handle, 9600, 500, 2, 0), 10);
    TCellArray reply = Sentinel();
    int32_t first = 55, st = 66;
    // DriverSend leaves its outputs alone for a kind out of range, whereas ModuleCommand below
    // clears the data bytes and reports 10 in the status.
    EXPECT_EQ(DriverSend(7, handle, TCellArray{}, reply, first, st), 10);
    EXPECT_EQ(first, 55);
    EXPECT_EQ(st, 66);
    uint8_t d1 = 1, d2 = 2, d3 = 3, d4 = 4, d5 = 5, status = 0;
    ModuleCommand(255, handle, 1, ReadItem, 64, d1, d2, d3, d4, d5, status, reply);
    EXPECT_EQ((std::vector<int>{d1, d2, d3, d4, d5, status}), (std::vector<int>{0, 0, 0, 0, 0, 10}));
    EXPECT_EQ(reply, Sentinel());
    EXPECT_EQ(DriverDone(9, handle), 10);
    EXPECT_TRUE(testdrv::Calls().empty());
}

// --- ModuleCommand and DriverSend, Modbus ----------------------------------------------------------

std::vector<int32_t> Work(int32_t cell2, int32_t cell3, int32_t cell7, std::vector<int32_t> data) {
    // The reply opens with eight cells: 2 and 3 hold the count, 7 holds the first byte, and the
    // data begins at cell 8. Work(0, 8, 1, ...) thus announces eight data cells and gives D1 = 1.
    std::vector<int32_t> w{0, 69, cell2, cell3, 0, 0, 0, cell7};
    w.insert(w.end(), data.begin(), data.end());
    return w;
}

std::vector<int32_t> Ramp(int32_t first, size_t n) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = first + static_cast<int32_t>(i);
    return v;
}

// Count and data can be scripted to disagree, which is how the limits are tested: 1016 data cells
// behind the eight leading ones make 1024 and are accepted, while 1017 gives 117 and copies
// nothing.
struct ModbusCase {
    const char* name;
    testdrv::SendReply reply;
    uint8_t status;
    std::vector<int> data; // D1..D5
    size_t copied;         // reply cells taken from work cells 8.., the rest untouched
};

class ModbusCommand : public Binding, public ::testing::WithParamInterface<ModbusCase> {};

// The checks come in an order that the rows make visible. A bad status or an excessive count stops
// before the copy, so the reply keeps its sentinel. A bad result with a good status, as in
// ResultNine, is copied first and then clears D1 to D5. A count of 0 or less is no error: nothing
// is copied, and D2 to D5 show what the reply held before.
TEST_P(ModbusCommand, UnpacksTheWorkReply) {
    const ModbusCase& c = GetParam();
    const uint32_t handle = Open(5);
    testdrv::SetSendReply(c.reply);
    uint8_t d1 = 0, d2 = 63, d3 = 63, d4 = 0, d5 = 0, status = 99;
    TCellArray reply = Sentinel();
    ModuleCommand(5, handle, 5, ReadRegister, 0, d1, d2, d3, d4, d5, status, reply);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ((std::vector<int>{d1, d2, d3, d4, d5}), c.data);
    // The whole array is walked, so a copy that runs too far is caught. In LowEightBits cells 0 to
    // 3 come from work cells 8 to 11 unshortened, and cell 4 must still be 1004.
    for (size_t i = 0; i < reply.size(); ++i) {
        const int32_t expected = i < c.copied ? c.reply.cells.at(8 + i) : 1000 + static_cast<int32_t>(i);
        ASSERT_EQ(reply[i], expected) << "reply cell " << i;
    }
    const testdrv::Call send = testdrv::Calls(Entry::Send).at(0);
    // The length passed to _Send counts the four leading cells and the eight of the command: 4 + 8
    // = 12. The address stands in cell 0 and again in cell 4.
    EXPECT_EQ(send.args, std::vector<int32_t>{12});
    EXPECT_EQ(send.request, (std::vector<int32_t>{5, 69, 0, 8, 5, 102, 0, 0, 63, 63, 0, 0}));
}

// Reply cells 0..3 before the call are 1000..1003, whose low bytes are 232..235.
INSTANTIATE_TEST_SUITE_P(
    Replies, ModbusCommand,
    ::testing::Values(
        ModbusCase{"EightCells", {0, 0, 0, Work(0, 8, 1, Ramp(10, 8))}, 0, {1, 10, 11, 12, 13}, 8},
        ModbusCase{"CountZero", {0, 0, 0, Work(0, 0, 9, Ramp(10, 8))}, 0, {9, 232, 233, 234, 235}, 0},
        ModbusCase{"CountNegative", {0, 0, 0, Work(-1, 0, 9, Ramp(10, 8))}, 0, {9, 232, 233, 234, 235}, 0},
        ModbusCase{"CountMinusOne", testdrv::ModbusReply(9, Ramp(10, 8), -1), 0, {9, 232, 233, 234, 235}, 0},
        ModbusCase{"LowEightBits",
                   {0, 0, 0, Work(0, 4, 0x1FF, {0x141, -1, 0x200, 0x80})},
                   0,
                   {0xFF, 0x41, 0xFF, 0, 0x80},
                   4},
        ModbusCase{"Count1016", testdrv::ModbusReply(3, Ramp(20, 1016)), 0, {3, 20, 21, 22, 23}, 1016},
        ModbusCase{"Count1017", testdrv::ModbusReply(3, Ramp(20, 1016), 1017), 117, {0, 0, 0, 0, 0}, 0},
        ModbusCase{"CountHuge", {0, 0, 0, Work(INT_MAX, INT_MAX, 3, Ramp(20, 8))}, 117, {0, 0, 0, 0, 0}, 0},
        ModbusCase{"StatusFour", {0, 4, 0, Work(0, 8, 1, Ramp(10, 8))}, 4, {0, 0, 0, 0, 0}, 0},
        ModbusCase{"Status256", {0, 256, 0, Work(0, 8, 1, Ramp(10, 8))}, 118, {0, 0, 0, 0, 0}, 0},
        ModbusCase{"Result768", {768, 0, 0, Work(0, 8, 1, Ramp(10, 8))}, 118, {0, 0, 0, 0, 0}, 8},
        // A result with a good status still delivers its reply cells; only the data bytes are dropped.
        ModbusCase{"ResultNine", {9, 0, 0, Work(0, 8, 1, Ramp(10, 8))}, 9, {0, 0, 0, 0, 0}, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Binding, ModbusFailureLeavesFirstByteZeroAndReplyUntouched) {
    const uint32_t handle = Open(5);
    TCellArray request{};
    // Each tuple holds the reply, the expected return value and the expected status. A failed
    // result does not hide the status, as 21 with 4 shows, but a count of 1017 replaces both by
    // 117.
    for (const auto& [reply, code, st] :
         {std::tuple{testdrv::FailedReply(0, 4), 0, 4}, std::tuple{testdrv::FailedReply(21, 4), 21, 4},
          std::tuple{testdrv::ModbusReply(3, {}, 1017), 117, 117}}) {
        testdrv::SetSendReply(reply);
        TCellArray out = Sentinel();
        int32_t first = 55, status = 66;
        EXPECT_EQ(DriverSend(5, handle, request, out, first, status), code);
        // Unlike the call with a kind out of range, a request that was sent clears first even when
        // it fails, so 55 must be gone.
        EXPECT_EQ(first, 0);
        EXPECT_EQ(status, st);
        EXPECT_EQ(out, Sentinel());
    }
}

// --- a library written in plain C from the contract document -----------------------------------------

struct PlainCase {
    // The echo has eight cells for kind 0 and twelve for kind 5, whose first four, address, 69, 0
    // and 8, lead the same eight-cell command.
    uint8_t kind;
    uint8_t address, command, parameter;
    std::vector<int> sent;     // D1..D5
    std::vector<int32_t> echo; // the request cells as the library received them
};

class PlainLibrary : public Binding, public ::testing::WithParamInterface<PlainCase> {};

// This library returns the request cells as its reply, so comparing the reply with echo checks the
// layout as separately written C code saw it. Its fixed first byte, 0xA5, comes back in D1.
TEST_P(PlainLibrary, ReceivesByteExactRequests) {
    const PlainCase& c = GetParam();
    // Replaces the folder set by SetUp, and has to come before DriverInit, which looks for the
    // library.
    DriverSetLibraryFolder(PLAIN_DRIVER_DIR);
    TDriverParams params{};
    // The library builds its handle from this value, 1000 + 3 = 1003, which proves that cell 0
    // arrived.
    params.cells[0] = 3;
    uint32_t handle = 0;
    ASSERT_EQ(DriverInit(c.kind, handle, params), 0);
    EXPECT_EQ(handle, 1003u);
    EXPECT_EQ(DriverSetConfig(c.kind, handle, 9600, 500, 2, 1), 0);

    uint8_t d[5];
    for (int i = 0; i < 5; ++i)
        d[i] = static_cast<uint8_t>(c.sent[i]);
    uint8_t status = 99;
    TCellArray reply = Sentinel();
    ModuleCommand(c.kind, handle, c.address, c.command, c.parameter, d[0], d[1], d[2], d[3], d[4], status,
                  reply);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::vector<int32_t>(reply.begin(), reply.begin() + c.echo.size()), c.echo);
    // The first cell past the echo must be untouched, 1008 for eight cells and 1012 for twelve; a
    // longer copy would overwrite it.
    EXPECT_EQ(reply[c.echo.size()], 1000 + static_cast<int32_t>(c.echo.size()));
    EXPECT_EQ((std::vector<int>{d[0], d[1], d[2], d[3], d[4]}),
              (std::vector<int>{0xA5, c.echo[0], c.echo[1], c.echo[2], c.echo[3]}));

    TCellArray text{};
    EXPECT_EQ(DriverErrorText(c.kind, 0, text), 0);
    EXPECT_EQ(BufferToText(text), "plain 0");
    EXPECT_EQ(DriverDone(c.kind, handle), 0);
    EXPECT_EQ(handle, 0u);
}

// The bytes 0x80 and 0xFF must arrive as 128 and 255, without a sign. The address 247 does the
// same for both places where kind 5 sends it.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PlainLibrary,
    ::testing::Values(
        PlainCase{0, 5, 102, 0, {0, 63, 63, 0, 0}, {5, 102, 0, 0, 63, 63, 0, 0}},
        PlainCase{0, 255, 1, 255, {0xA5, 0x5A, 1, 0x80, 0xFF}, {255, 1, 255, 0xA5, 0x5A, 1, 0x80, 0xFF}},
        PlainCase{5, 5, 102, 0, {0, 63, 63, 0, 0}, {5, 69, 0, 8, 5, 102, 0, 0, 63, 63, 0, 0}},
        PlainCase{5,
                  247,
                  1,
                  81,
                  {0, 0x78, 0x56, 0x34, 0x12},
                  {247, 69, 0, 8, 247, 1, 81, 0, 0x78, 0x56, 0x34, 0x12}}));

} // namespace
