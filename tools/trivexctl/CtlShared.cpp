#include "CtlShared.h"

#include "CtlOutput.h"

#include <csignal>
#include <fstream>
#include <ostream>

namespace ctl {

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

} // namespace

void RequestInterrupt() {
    g_interrupted = 1;
}

bool Interrupted() {
    return g_interrupted != 0;
}

void TerminalHost::ShowStatus(const std::string& text) {
    last_ = text;
    if (progress_) {
        *progress_ << Unpadded(text) << "\n" << std::flush;
    }
}

std::string ProtocolName(uint8_t protocol) {
    return protocol == 1 ? "Modbus RTU" : "Quilink-2";
}

std::string ProtocolKey(uint8_t protocol) {
    return protocol == 1 ? "modbus" : "quilink";
}

std::string ParityName(int32_t parityIndex) {
    return parityIndex == 1 ? "lichá" : parityIndex == 2 ? "žádná" : "sudá";
}

std::string ParityKey(int32_t parityIndex) {
    return parityIndex == 1 ? "odd" : parityIndex == 2 ? "none" : "even";
}

bool PrepareConnection(const ConnectionOptions& o, TData& data, ConnectionChoice& choice,
                       std::string& error) {
    InitDefaults(&data);
    if (o.ini) {
        std::ifstream probe(*o.ini);
        if (!probe) {
            error = "Soubor nastavení nelze přečíst: " + *o.ini;
            return false;
        }
        LoadSettings(&data, *o.ini);
    } else {
        LoadSettings(&data, SettingsFilePath());
    }
    if (o.kind)
        data.InterfaceKind = *o.kind;
    if (o.comPort)
        data.ComPort = static_cast<uint8_t>(*o.comPort);
    if (o.isaBase)
        data.IsaBaseAddress = *o.isaBase;
    if (o.ip)
        data.IpAddress = *o.ip;
    if (o.udpPort)
        data.UdpPort = static_cast<uint32_t>(*o.udpPort);
    if (o.euartIndex)
        data.EuartIndex = *o.euartIndex;
    if (o.address)
        data.ModuleAddress = *o.address;
    if (o.speedIndex)
        data.BaudRate = SpeedIndexToBaud(*o.speedIndex);
    if (o.parityIndex)
        data.Parity = static_cast<uint8_t>(*o.parityIndex);
    choice = ChoiceFromData(data);
    if (o.timeoutMs)
        choice.replyTimeoutMs = *o.timeoutMs;
    return true;
}

int Connect(TData& data, const ConnectionChoice& choice, std::ostream& err) {
    std::string text;
    const ConnectionOutcome outcome = OpenConnection(data, choice, text);
    if (outcome == ConnectionOutcome::Opened) {
        return ExitOk;
    }
    err << text << "\n";
    return outcome == ConnectionOutcome::BadChoice ? ExitUsage : ExitNoConnection;
}

} // namespace ctl
