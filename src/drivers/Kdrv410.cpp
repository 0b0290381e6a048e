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
// A status of 256, 512, … has a low byte of 0 and would read as success.
constexpr int32_t kBadLibraryStatus = 118;

std::optional<std::filesystem::path> g_folder;

std::string OwnErrorText(int32_t code) {
    // Any code may arrive here; only a code in the program's own range is taken apart.
    if (code >= kDriverNotLoaded && code < kDriverIncomplete + kInterfaceKindCount) {
        if (const InterfaceKindFacts* facts = FindKind(code - kDriverNotLoaded))
            return std::string("chyba inicializace knihovny ") + facts->libraryFile;
        if (const InterfaceKindFacts* facts = FindKind(code - kDriverIncomplete))
            return std::string("chybná knihovna ") + facts->libraryFile;
    }
    if (code == kBadReplyLength)
        return "chybná délka odpovědi modulu";
    if (code == kBadLibraryStatus)
        return "neplatný chybový kód knihovny";
    return "neznámý chybový kód";
}

} // namespace

template <typename Fn> Fn DriverBinding::Lookup(const char* prefix, const char* suffix) const {
    const std::string name = std::string(prefix) + "_" + suffix;
    return reinterpret_cast<Fn>(platform::FindSymbol(library_, name.c_str()));
}

DriverBinding::DriverBinding() = default;

DriverBinding::~DriverBinding() {
    if (library_)
        Release();
}

void DriverBinding::Release() {
    platform::FreeSharedLibrary(library_);
    library_ = nullptr;
    // Every pointer into the released library would dangle.
    slots_ = Slots{};
}

// Binds the seven entry points into the slots of the kind's form; false when one is missing.
bool DriverBinding::BindEntryPoints(uint8_t kind) {
    const InterfaceKindFacts& facts = kInterfaceKinds[kind];
    const char* p = facts.prefix;
    slots_.version = Lookup<KdrvVersionFn>(p, "Version");
    bool init = false;
    if (facts.init == InitForm::Value)
        init = (slots_.initValue = Lookup<KdrvInitValueFn>(p, "Init")) != nullptr;
    else if (facts.init == InitForm::Handle)
        init = (slots_.initHandle = Lookup<KdrvInitHandleFn>(p, "Init")) != nullptr;
    else
        init = (slots_.initBlock = Lookup<KdrvInitBlockFn>(p, "Init")) != nullptr;
    bool setConfig = false;
    bool getConfig = false;
    bool send = false;
    if (facts.protocol == KindProtocol::Modbus) {
        setConfig = (slots_.setConfigModbus = Lookup<KdrvSetConfigParityFn>(p, "SetConfig")) != nullptr;
        getConfig = (slots_.getConfigModbus = Lookup<KdrvGetConfigParityFn>(p, "GetConfig")) != nullptr;
        send = (slots_.sendModbus = Lookup<KdrvSendModbusFn>(p, "Send")) != nullptr;
    } else {
        setConfig = (slots_.setConfig = Lookup<KdrvSetConfigFn>(p, "SetConfig")) != nullptr;
        getConfig = (slots_.getConfig = Lookup<KdrvGetConfigFn>(p, "GetConfig")) != nullptr;
        send = (slots_.send = Lookup<KdrvSendFn>(p, "Send")) != nullptr;
    }
    slots_.done = Lookup<KdrvDoneFn>(p, "Done");
    slots_.error = Lookup<KdrvErrorFn>(p, "Error");
    return slots_.version && init && setConfig && getConfig && send && slots_.done && slots_.error;
}

int32_t DriverBinding::Init(uint8_t kind, uint32_t& handle, TDriverParams params) {
    slots_ = Slots{};
    if (!IsKindNumber(kind))
        return kDriverBadCall;
    // A library left bound by a failed _Init is not needed any more; keeping it would leak it.
    if (library_)
        Release();
    const std::filesystem::path folder = g_folder ? *g_folder : platform::ExecutableFolder();
    std::string why;
    library_ = platform::LoadSharedLibrary(folder, kInterfaceKinds[kind].libraryFile, &why);
    if (!library_) {
        // The status line names the library; why the system refused it is for a maintainer.
        std::fprintf(stderr, "Knihovnu %s nelze načíst: %s\n", kInterfaceKinds[kind].libraryFile,
                     why.c_str());
        return kDriverNotLoaded + kind;
    }
    if (!BindEntryPoints(kind)) {
        Release();
        return kDriverIncomplete + kind;
    }
    auto h = static_cast<int32_t>(handle);
    int32_t result = 0;
    if (slots_.initValue) {
        result = slots_.initValue(&h, params.cells[0]);
    } else if (slots_.initHandle) {
        result = slots_.initHandle(&h);
    } else {
        const KdrvBlock copy = params;
        result = slots_.initBlock(&h, &copy);
    }
    handle = static_cast<uint32_t>(h);
    return result;
}

int32_t DriverBinding::SetConfig(uint8_t kind, uint32_t handle, int32_t speed, int32_t timeout,
                                 int32_t fourth, int32_t parity) {
    const auto h = static_cast<int32_t>(handle);
    if (IsModbusKind(kind))
        return slots_.setConfigModbus ? slots_.setConfigModbus(h, speed, timeout, fourth, parity)
                                      : kDriverBadCall;
    if (IsKindNumber(kind))
        return slots_.setConfig ? slots_.setConfig(h, speed, timeout, fourth) : kDriverBadCall;
    return kDriverBadCall;
}

int32_t DriverBinding::Done(uint8_t kind, uint32_t& handle) {
    if (!IsKindNumber(kind) || !slots_.done)
        return kDriverBadCall;
    auto h = static_cast<int32_t>(handle);
    const int32_t result = slots_.done(&h);
    handle = static_cast<uint32_t>(h);
    Release();
    return result;
}

int32_t DriverBinding::ErrorText(uint8_t kind, int32_t code, TCellArray& text) {
    if (static_cast<uint32_t>(code) < static_cast<uint32_t>(kDriverNotLoaded)) {
        if (!IsKindNumber(kind) || !slots_.error)
            return kDriverBadCall;
        return slots_.error(code, text.data());
    }
    return TextToBuffer(OwnErrorText(code), text);
}

int32_t DriverBinding::Send(uint8_t kind, uint32_t handle, const TCellArray& request, TCellArray& reply,
                            int32_t& firstByte, int32_t& status) {
    const auto h = static_cast<int32_t>(handle);
    if (!IsKindNumber(kind))
        return kDriverBadCall;
    if (!IsModbusKind(kind)) {
        if (!slots_.send)
            return kDriverBadCall;
        return slots_.send(h, request.data(), reply.data(), &firstByte, &status);
    }
    if (!slots_.sendModbus)
        return kDriverBadCall;
    TCellArray workRequest{};
    TCellArray workReply{};
    std::copy_n(request.begin(), KDRV_MODBUS_REQUEST_CELLS, workRequest.begin());
    int32_t count = 0; // neither read nor meant to be set: the count travels in the reply cells
    int32_t st = 0;
    const int32_t r =
        slots_.sendModbus(h, workRequest.data(), KDRV_MODBUS_REQUEST_CELLS, workReply.data(), &count, &st);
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

void DriverBinding::Command(uint8_t kind, uint32_t handle, uint8_t address, uint8_t command,
                            uint8_t parameter, uint8_t& d1, uint8_t& d2, uint8_t& d3, uint8_t& d4,
                            uint8_t& d5, uint8_t& status, TCellArray& reply) {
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
    const int32_t code = Send(kind, handle, request, reply, firstByte, st);
    if (code != 0)
        st = code;
    if (st != 0 && (st & 0xFF) == 0)
        st = kBadLibraryStatus;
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

DriverBinding& DefaultBinding() {
    // Never destroyed: a connection still open at exit keeps its library mapped until the process
    // is gone, instead of being unmapped under a driver that may still run.
    static DriverBinding* const binding = new DriverBinding;
    return *binding;
}

void DriverSetLibraryFolder(const std::filesystem::path& folder) {
    g_folder = folder;
}

int32_t DriverInit(uint8_t kind, uint32_t& handle, TDriverParams params) {
    return DefaultBinding().Init(kind, handle, params);
}

int32_t DriverSetConfig(uint8_t kind, uint32_t handle, int32_t speed, int32_t timeout, int32_t fourth,
                        int32_t parity) {
    return DefaultBinding().SetConfig(kind, handle, speed, timeout, fourth, parity);
}

int32_t DriverDone(uint8_t kind, uint32_t& handle) {
    return DefaultBinding().Done(kind, handle);
}

int32_t DriverErrorText(uint8_t kind, int32_t code, TCellArray& text) {
    return DefaultBinding().ErrorText(kind, code, text);
}

int32_t DriverSend(uint8_t kind, uint32_t handle, const TCellArray& request, TCellArray& reply,
                   int32_t& firstByte, int32_t& status) {
    return DefaultBinding().Send(kind, handle, request, reply, firstByte, status);
}

void ModuleCommand(uint8_t kind, uint32_t handle, uint8_t address, uint8_t command, uint8_t parameter,
                   uint8_t& d1, uint8_t& d2, uint8_t& d3, uint8_t& d4, uint8_t& d5, uint8_t& status,
                   TCellArray& reply) {
    DefaultBinding().Command(kind, handle, address, command, parameter, d1, d2, d3, d4, d5, status, reply);
}
