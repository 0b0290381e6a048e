#include "drivers/Kdrv410.h"

#include "platform/Loader.h"
#include "platform/Paths.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace {

constexpr int32_t kModbusFunction = 69;
// The Modbus reply data start at work cell 8; a longer reply would leave the work area.
constexpr int64_t kMaxModbusCount = KDRV_BUFFER_CELLS - 8;
constexpr int32_t kBadReplyLength = 117;

// One slot per entry point and argument form: a call in the wrong form finds its slot empty.
struct Slots {
    KdrvVersionFn version = nullptr;
    KdrvInitValueFn initValue = nullptr;   // InitForm::Value
    KdrvInitHandleFn initHandle = nullptr; // InitForm::Handle
    KdrvInitBlockFn initBlock = nullptr;   // InitForm::Block
    KdrvSetConfigFn setConfig = nullptr;
    KdrvSetConfigParityFn setConfigModbus = nullptr;
    KdrvGetConfigFn getConfig = nullptr;
    KdrvGetConfigParityFn getConfigModbus = nullptr;
    KdrvSendFn send = nullptr;
    KdrvSendModbusFn sendModbus = nullptr;
    KdrvDoneFn done = nullptr;
    KdrvErrorFn error = nullptr;
};

platform::LibraryHandle g_library = nullptr;
Slots g_slots;
std::optional<std::filesystem::path> g_folder;

template <typename Fn> Fn Lookup(const char* prefix, const char* suffix) {
    const std::string name = std::string(prefix) + "_" + suffix;
    return reinterpret_cast<Fn>(platform::FindSymbol(g_library, name.c_str()));
}

void ReleaseLibrary() {
    platform::FreeSharedLibrary(g_library);
    g_library = nullptr;
    // Every pointer into the released library would dangle.
    g_slots = Slots{};
}

// Binds the seven entry points into the slots of the kind's form; false when one is missing.
bool BindEntryPoints(uint8_t kind) {
    const InterfaceKindFacts& facts = kInterfaceKinds[kind];
    const char* p = facts.prefix;
    g_slots.version = Lookup<KdrvVersionFn>(p, "Version");
    bool init = false;
    if (facts.init == InitForm::Value)
        init = (g_slots.initValue = Lookup<KdrvInitValueFn>(p, "Init")) != nullptr;
    else if (facts.init == InitForm::Handle)
        init = (g_slots.initHandle = Lookup<KdrvInitHandleFn>(p, "Init")) != nullptr;
    else
        init = (g_slots.initBlock = Lookup<KdrvInitBlockFn>(p, "Init")) != nullptr;
    bool setConfig = false;
    bool getConfig = false;
    bool send = false;
    if (facts.protocol == KindProtocol::Modbus) {
        setConfig = (g_slots.setConfigModbus = Lookup<KdrvSetConfigParityFn>(p, "SetConfig")) != nullptr;
        getConfig = (g_slots.getConfigModbus = Lookup<KdrvGetConfigParityFn>(p, "GetConfig")) != nullptr;
        send = (g_slots.sendModbus = Lookup<KdrvSendModbusFn>(p, "Send")) != nullptr;
    } else {
        setConfig = (g_slots.setConfig = Lookup<KdrvSetConfigFn>(p, "SetConfig")) != nullptr;
        getConfig = (g_slots.getConfig = Lookup<KdrvGetConfigFn>(p, "GetConfig")) != nullptr;
        send = (g_slots.send = Lookup<KdrvSendFn>(p, "Send")) != nullptr;
    }
    g_slots.done = Lookup<KdrvDoneFn>(p, "Done");
    g_slots.error = Lookup<KdrvErrorFn>(p, "Error");
    return g_slots.version && init && setConfig && getConfig && send && g_slots.done && g_slots.error;
}

std::string OwnErrorText(int32_t code) {
    if (const InterfaceKindFacts* facts = FindKind(code - kDriverNotLoaded))
        return std::string("chyba inicializace knihovny ") + facts->libraryFile;
    if (const InterfaceKindFacts* facts = FindKind(code - kDriverIncomplete))
        return std::string("chybná knihovna ") + facts->libraryFile;
    if (code == kBadReplyLength)
        return "chybná délka odpovědi modulu";
    return "neznámý chybový kód";
}

} // namespace

void DriverSetLibraryFolder(const std::filesystem::path& folder) {
    g_folder = folder;
}

int32_t DriverInit(uint8_t kind, uint32_t& handle, TDriverParams params) {
    g_slots = Slots{};
    if (!IsKindNumber(kind))
        return kDriverBadCall;
    // A library left bound by a failed _Init is not needed any more; keeping it would leak it.
    if (g_library)
        ReleaseLibrary();
    const std::filesystem::path folder = g_folder ? *g_folder : platform::ExecutableFolder();
    std::string why;
    g_library = platform::LoadSharedLibrary(folder, kInterfaceKinds[kind].libraryFile, &why);
    if (!g_library) {
        // The status line names the library; why the system refused it is for a maintainer.
        std::fprintf(stderr, "Knihovnu %s nelze načíst: %s\n", kInterfaceKinds[kind].libraryFile,
                     why.c_str());
        return kDriverNotLoaded + kind;
    }
    if (!BindEntryPoints(kind)) {
        ReleaseLibrary();
        return kDriverIncomplete + kind;
    }
    auto h = static_cast<int32_t>(handle);
    int32_t result = 0;
    if (g_slots.initValue) {
        result = g_slots.initValue(&h, params.cells[0]);
    } else if (g_slots.initHandle) {
        result = g_slots.initHandle(&h);
    } else {
        const KdrvBlock copy = params;
        result = g_slots.initBlock(&h, &copy);
    }
    handle = static_cast<uint32_t>(h);
    return result;
}

int32_t DriverSetConfig(uint8_t kind, uint32_t handle, int32_t speed, int32_t timeout, int32_t fourth,
                        int32_t parity) {
    const auto h = static_cast<int32_t>(handle);
    if (IsModbusKind(kind))
        return g_slots.setConfigModbus ? g_slots.setConfigModbus(h, speed, timeout, fourth, parity)
                                       : kDriverBadCall;
    if (IsKindNumber(kind))
        return g_slots.setConfig ? g_slots.setConfig(h, speed, timeout, fourth) : kDriverBadCall;
    return kDriverBadCall;
}

int32_t DriverDone(uint8_t kind, uint32_t& handle) {
    if (!IsKindNumber(kind) || !g_slots.done)
        return kDriverBadCall;
    auto h = static_cast<int32_t>(handle);
    const int32_t result = g_slots.done(&h);
    handle = static_cast<uint32_t>(h);
    ReleaseLibrary();
    return result;
}

int32_t DriverErrorText(uint8_t kind, int32_t code, TCellArray& text) {
    if (static_cast<uint32_t>(code) < static_cast<uint32_t>(kDriverNotLoaded)) {
        if (!IsKindNumber(kind) || !g_slots.error)
            return kDriverBadCall;
        return g_slots.error(code, text.data());
    }
    return TextToBuffer(OwnErrorText(code), text);
}

int32_t DriverSend(uint8_t kind, uint32_t handle, const TCellArray& request, TCellArray& reply,
                   int32_t& firstByte, int32_t& status) {
    const auto h = static_cast<int32_t>(handle);
    if (!IsKindNumber(kind))
        return kDriverBadCall;
    if (!IsModbusKind(kind)) {
        if (!g_slots.send)
            return kDriverBadCall;
        return g_slots.send(h, request.data(), reply.data(), &firstByte, &status);
    }
    if (!g_slots.sendModbus)
        return kDriverBadCall;
    TCellArray workRequest{};
    TCellArray workReply{};
    std::copy_n(request.begin(), KDRV_MODBUS_REQUEST_CELLS, workRequest.begin());
    int32_t count = 0; // neither read nor meant to be set: the count travels in the reply cells
    int32_t st = 0;
    const int32_t r =
        g_slots.sendModbus(h, workRequest.data(), KDRV_MODBUS_REQUEST_CELLS, workReply.data(), &count, &st);
    firstByte = 0;
    status = st;
    if (st != 0)
        return r;
    // 64-bit: the cells are the library's and may hold anything.
    const int64_t n = int64_t{workReply[2]} * 256 + workReply[3];
    if (n > kMaxModbusCount) {
        status = kBadReplyLength;
        return kBadReplyLength;
    }
    firstByte = workReply[7];
    for (int64_t i = 0; i < n; ++i)
        reply[i] = workReply[8 + i];
    return r;
}

void ModuleCommand(uint8_t kind, uint32_t handle, uint8_t address, uint8_t command, uint8_t parameter,
                   uint8_t& d1, uint8_t& d2, uint8_t& d3, uint8_t& d4, uint8_t& d5, uint8_t& status,
                   TCellArray& reply) {
    if (handle == 0)
        return;
    TCellArray request{};
    if (IsModbusKind(kind)) {
        request = {address, kModbusFunction, 0, 8, address, command, parameter, d1, d2, d3, d4, d5};
    } else {
        request = {address, command, parameter, d1, d2, d3, d4, d5};
    }
    int32_t firstByte = 0;
    int32_t st = 0;
    const int32_t code = DriverSend(kind, handle, request, reply, firstByte, st);
    if (code != 0)
        st = code;
    status = static_cast<uint8_t>(st & 0xFF);
    if (st == 0) {
        d1 = static_cast<uint8_t>(firstByte & 0xFF);
        d2 = static_cast<uint8_t>(reply[0] & 0xFF);
        d3 = static_cast<uint8_t>(reply[1] & 0xFF);
        d4 = static_cast<uint8_t>(reply[2] & 0xFF);
        d5 = static_cast<uint8_t>(reply[3] & 0xFF);
    } else {
        d1 = d2 = d3 = d4 = d5 = 0;
    }
}
