#include "drivers/Kdrv410.h"

#include "platform/Loader.h"
#include "platform/Paths.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>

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
    kind_ = kind;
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

int32_t DriverBinding::SetConfig(uint32_t handle, int32_t speed, int32_t timeout, int32_t fourth,
                                 int32_t parity) {
    const auto h = static_cast<int32_t>(handle);
    if (slots_.setConfigModbus)
        return slots_.setConfigModbus(h, speed, timeout, fourth, parity);
    return slots_.setConfig ? slots_.setConfig(h, speed, timeout, fourth) : kDriverBadCall;
}

int32_t DriverBinding::Done(uint32_t& handle) {
    if (!slots_.done)
        return kDriverBadCall;
    auto h = static_cast<int32_t>(handle);
    const int32_t result = slots_.done(&h);
    handle = static_cast<uint32_t>(h);
    Release();
    return result;
}

namespace {
bool LibraryCode(int32_t code) {
    return static_cast<uint32_t>(code) < static_cast<uint32_t>(kDriverNotLoaded);
}
} // namespace

int32_t DriverBinding::ErrorText(int32_t code, TCellArray& text) {
    if (LibraryCode(code))
        return slots_.error ? slots_.error(code, text.data()) : kDriverBadCall;
    return TextToBuffer(OwnErrorText(code), text);
}

std::string DriverBinding::ErrorText(int32_t code) {
    if (!LibraryCode(code))
        return OwnErrorText(code);
    // Zeroed, so that a code whose text cannot be fetched reads as an empty text.
    TCellArray text{};
    ErrorText(code, text);
    return BufferToText(text);
}

int32_t DriverBinding::Send(uint32_t handle, const TCellArray& request, TCellArray& reply, int32_t& firstByte,
                            int32_t& status) {
    const auto h = static_cast<int32_t>(handle);
    if (slots_.send)
        return slots_.send(h, request.data(), reply.data(), &firstByte, &status);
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

ExchangeResult DriverBinding::Command(uint32_t handle, uint8_t address, uint8_t command, uint8_t parameter,
                                      const std::array<uint8_t, 5>& data, TCellArray* reply) {
    ExchangeResult result{0, data};
    if (handle == 0)
        return result;
    const auto [d1, d2, d3, d4, d5] = data;
    TCellArray request{};
    if (IsModbusKind(kind_)) {
        request = {address, kModbusFunction, 0, 8, address, command, parameter, d1, d2, d3, d4, d5};
    } else {
        request = {address, command, parameter, d1, d2, d3, d4, d5};
    }
    TCellArray own{};
    TCellArray& cells = reply ? *reply : own;
    int32_t firstByte = 0;
    int32_t st = 0;
    const int32_t code = Send(handle, request, cells, firstByte, st);
    if (code != 0)
        st = code;
    if (st != 0 && (st & 0xFF) == 0)
        st = kBadLibraryStatus;
    result.status = static_cast<uint8_t>(st & 0xFF);
    if (st == 0) {
        result.d = {static_cast<uint8_t>(firstByte & 0xFF), static_cast<uint8_t>(cells[0] & 0xFF),
                    static_cast<uint8_t>(cells[1] & 0xFF), static_cast<uint8_t>(cells[2] & 0xFF),
                    static_cast<uint8_t>(cells[3] & 0xFF)};
    } else {
        result.d = {};
    }
    return result;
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

namespace {

// A call in the form of another protocol than the bound library's finds no entry point of its form.
bool FormOf(uint8_t kind, const DriverBinding& binding) {
    return IsKindNumber(kind) && IsModbusKind(kind) == IsModbusKind(binding.Kind());
}

} // namespace

int32_t DriverInit(uint8_t kind, uint32_t& handle, TDriverParams params) {
    return DefaultBinding().Init(kind, handle, params);
}

int32_t DriverSetConfig(uint8_t kind, uint32_t handle, int32_t speed, int32_t timeout, int32_t fourth,
                        int32_t parity) {
    DriverBinding& b = DefaultBinding();
    return FormOf(kind, b) ? b.SetConfig(handle, speed, timeout, fourth, parity) : kDriverBadCall;
}

int32_t DriverDone(uint8_t kind, uint32_t& handle) {
    return IsKindNumber(kind) ? DefaultBinding().Done(handle) : kDriverBadCall;
}

int32_t DriverErrorText(uint8_t kind, int32_t code, TCellArray& text) {
    if (LibraryCode(code) && !IsKindNumber(kind))
        return kDriverBadCall;
    return DefaultBinding().ErrorText(code, text);
}

int32_t DriverSend(uint8_t kind, uint32_t handle, const TCellArray& request, TCellArray& reply,
                   int32_t& firstByte, int32_t& status) {
    DriverBinding& b = DefaultBinding();
    return FormOf(kind, b) ? b.Send(handle, request, reply, firstByte, status) : kDriverBadCall;
}

void ModuleCommand(uint8_t kind, uint32_t handle, uint8_t address, uint8_t command, uint8_t parameter,
                   uint8_t& d1, uint8_t& d2, uint8_t& d3, uint8_t& d4, uint8_t& d5, uint8_t& status,
                   TCellArray& reply) {
    if (handle == 0)
        return;
    DriverBinding& b = DefaultBinding();
    ExchangeResult r{kDriverBadCall, {}};
    if (FormOf(kind, b))
        r = b.Command(handle, address, command, parameter, {d1, d2, d3, d4, d5}, &reply);
    status = r.status;
    std::tie(d1, d2, d3, d4, d5) = std::tuple_cat(r.d);
}
