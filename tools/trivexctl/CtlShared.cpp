/*
 * Carries a command from its options to an open connection: PrepareConnection fills the record and
 * derives the choice from it, then Connect opens that choice and turns the result into an exit
 * code. When opening fails, TriedText describes the attempt with the help of the name functions.
 * Apart from that path, the process has one interrupt flag, which RequestInterrupt sets and
 * TerminalHost reads through Interrupted.
 */
#include "CtlShared.h"

#include "CtlOutput.h"

#include "PortMap.h"
#include "data/Notation.h"
#include "platform/Codepage.h"
#include "platform/Text.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>

namespace ctl {

namespace {

// volatile sig_atomic_t is a type that a signal handler may write. Nothing sets the flag back to
// 0, so after one interrupt every later LetMessagesRun of a TerminalHost answers false.
volatile std::sig_atomic_t g_interrupted = 0;

} // namespace

void RequestInterrupt() {
    g_interrupted = 1;
}

bool Interrupted() {
    return g_interrupted != 0;
}

// The text is kept even without a progress stream, because callers fetch it later for their
// messages. It is stored with its leading blank, so they pass LastStatus through Unpadded.
void TerminalHost::ShowStatus(const std::string& text) {
    last_ = text;
    if (progress_) {
        *progress_ << Unpadded(text) << "\n" << std::flush;
    }
}

// Every number but 1 yields Quilink-2, so a caller that may hold an unknown code must check its
// range first.
std::string ProtocolName(uint8_t protocol) {
    return protocol == 1 ? "Modbus RTU" : "Quilink-2";
}

std::string ProtocolKey(uint8_t protocol) {
    return protocol == 1 ? "modbus" : "quilink";
}

// 1 is odd, 2 is none, and every other number counts as even; ParityKey uses the same mapping.
std::string ParityName(int32_t parityIndex) {
    return parityIndex == 1 ? "lichá" : parityIndex == 2 ? "žádná" : "sudá";
}

std::string ParityKey(int32_t parityIndex) {
    return parityIndex == 1 ? "odd" : parityIndex == 2 ? "none" : "even";
}

std::string SettingsFileProblem(const std::string& bytes) {
    if (platform::IsPlainlyUtf8(bytes)) {
        return "je uložen v UTF-8, Trivex jej čte ve Windows-1250 (uložte jej v kódování Windows-1250)";
    }
    // The sections the program writes; one of them is in every file it saved.
    static const char* const kSections[] = {"Připojení", "COMx", "DX-410", "NX-1410", "DX-1440Q"};
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line);) {
        // The section names below are UTF-8 while the file is read as Windows-1250, so each line
        // is converted first; otherwise "Připojení" would not match.
        const std::string text(platform::Trim(platform::Cp1250ToUtf8(line)));
        for (const char* section : kSections) {
            // The closing bracket's position less one is the length of the name: in "[COMx]" it
            // stands at 5, so four characters are taken from position 1. With no closing bracket
            // the length is huge and substr takes the rest of the line.
            if (text.size() > 2 && text.front() == '[' &&
                platform::SameIgnoringAsciiCase(platform::Trim(text.substr(1, text.find(']') - 1)),
                                                section)) {
                return "";
            }
        }
    }
    return "neobsahuje žádnou ze sekcí [Připojení], [COMx], [DX-410], [NX-1410], [DX-1440Q] (platí výchozí "
           "hodnoty a volby)";
}

// Later layers override earlier ones: defaults, then the settings file, then the options, so the
// order of the steps matters. When it returns false, choice is untouched and data holds just the
// defaults.
bool PrepareConnection(const ConnectionOptions& o, TData& data, ConnectionChoice& choice, std::string& error,
                       std::ostream& warn) {
    InitDefaults(&data);
    const std::filesystem::path file = o.ini ? std::filesystem::path(*o.ini) : SettingsFilePath();
    std::error_code ec;
    // Only a file named by --ini must be readable; an absent default file is passed over. Opening
    // the stream also catches a regular file that exists but cannot be opened.
    if (o.ini && (!std::filesystem::is_regular_file(file, ec) || !std::ifstream(file))) {
        error = std::filesystem::is_directory(file, ec)
                    ? "Soubor nastavení nelze přečíst, je to složka: " + *o.ini
                    : "Soubor nastavení nelze přečíst: " + *o.ini;
        return false;
    }
    if (std::ifstream in{file, std::ios::binary}) {
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A problem in the contents is only a warning; the file is still loaded.
        if (const std::string problem = SettingsFileProblem(bytes); !problem.empty()) {
            warn << "trivexctl: soubor nastavení " << file.string() << " " << problem << "\n";
        }
    }
    LoadSettings(&data, file);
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
    // The record keeps the speed in baud, not as an index, so the option is converted.
    if (o.speedIndex)
        data.BaudRate = SpeedIndexToBaud(*o.speedIndex);
    if (o.parityIndex)
        data.Parity = static_cast<uint8_t>(*o.parityIndex);
    // Derived only after every option is in the record, or the choice would miss them. The timeout
    // option has no step into the record and goes straight into the choice.
    choice = ChoiceFromData(data);
    if (o.timeoutMs)
        choice.replyTimeoutMs = *o.timeoutMs;
    return true;
}

std::string TriedText(const ConnectionChoice& c, bool withAddress) {
    const InterfaceKindFacts* facts = FindKind(c.kind);
    if (facts == nullptr) {
        return "Zkoušeno: rozhraní číslo " + std::to_string(c.kind);
    }
    std::string where;
    switch (facts->parameter) {
    case KindParameter::ComPort: {
        const std::optional<std::string> device = kdrv::ComDevice(c.comPort);
        where = "COM" + std::to_string(c.comPort) + (device ? " = " + *device : "");
        break;
    }
    case KindParameter::IsaBase: {
        char base[16];
        // The base is written in hexadecimal with a trailing h: 0x300 becomes 300h.
        std::snprintf(base, sizeof base, "%Xh", c.isaBase);
        where = std::string("bázová adresa ") + base;
        break;
    }
    case KindParameter::Lan:
        where = c.ipAddress + ", UDP port " + (c.udpPort ? std::to_string(*c.udpPort) : "?");
        break;
    // The index counts from zero and the name from one: index 0 is EUART1.
    case KindParameter::EuartIndex:
        where = "EUART" + std::to_string(c.euartIndex + 1);
        break;
    // Of the kinds without a parameter only USB names a device; for the others where stays empty
    // and the brackets are left out below.
    case KindParameter::None:
        if (facts->kind == InterfaceKind::Usb) {
            const std::optional<std::string> device = kdrv::UsbConverterDevice();
            where = device ? *device : "žádný sériový port USB";
        }
        break;
    }
    std::string text = std::string("Zkoušeno: rozhraní ") + facts->iniName +
                       (where.empty() ? "" : " (" + where + ")") +
                       (withAddress ? ", adresa " + std::to_string(c.address) : std::string()) + ", " +
                       std::to_string(SpeedIndexToBaud(c.speedIndex)) + " Bd, protokol " +
                       ProtocolName(facts->protocol == KindProtocol::Modbus ? 1 : 0);
    if (facts->protocol == KindProtocol::Modbus) {
        text += ", parita " + ParityName(c.parityIndex);
    }
    return text;
}

int Connect(TData& data, const ConnectionChoice& choice, std::ostream& err) {
    std::string text;
    const ConnectionOutcome outcome = OpenConnection(data, choice, text);
    if (outcome == ConnectionOutcome::Opened) {
        return ExitOk;
    }
    err << text << "\n";
    // BadChoice counts as wrong usage, so only the text from OpenConnection is printed, without
    // the line on what was tried.
    if (outcome != ConnectionOutcome::BadChoice) {
        err << TriedText(choice) << "\n";
    }
    return outcome == ConnectionOutcome::BadChoice ? ExitUsage : ExitNoConnection;
}

} // namespace ctl
