// config, negation and restart: the settings dialogs' own register sequences with a terminal host.
#include "CtlCommands.h"

#include "CtlOutput.h"
#include "CtlShared.h"

#include "drivers/RegisterSequences.h"

#include <cstdio>
#include <ostream>

namespace ctl {

namespace {

// Turns the end of a sequence into an exit code and prints the reason on err for all but Done. The
// host must be the one the sequence ran with, because the text of a failure is the last status it
// was shown.
int Outcome(SequenceOutcome outcome, const TerminalHost& host, std::ostream& err) {
    switch (outcome) {
    case SequenceOutcome::Done:
        return ExitOk;
    case SequenceOutcome::Stopped:
        err << "Přerušeno.\n";
        return ExitInterrupted;
    case SequenceOutcome::NotConnected:
        err << Unpadded(kNotConnectedText) << "\n";
        return ExitNoConnection;
    default:
        err << Unpadded(host.LastStatus()) << "\n";
        return ExitModule;
    }
}

std::string SpeedText(uint8_t code) {
    // A code below kSpeedIndexCount is an index into the speed table; any other is shown as the
    // bare number, so 200 would read "kód 200" if the table is shorter than that.
    return code < kSpeedIndexCount ? std::to_string(SpeedIndexToBaud(code)) + " Bd"
                                   : "kód " + std::to_string(code);
}

void PrintConfig(std::ostream& out, const TModuleConfig& cfg, bool json) {
    if (json) {
        // A code the module should not hold is null beside its number.
        WriteJson(out,
                  {{"address", cfg.CfgAddress},
                   {"speed",
                    cfg.CfgSpeedCode < kSpeedIndexCount ? Json(SpeedIndexToBaud(cfg.CfgSpeedCode)) : Json()},
                   {"speedCode", cfg.CfgSpeedCode},
                   {"parity", cfg.CfgParity <= 2 ? Json(ParityKey(cfg.CfgParity)) : Json()},
                   {"parityCode", cfg.CfgParity},
                   {"protocol", cfg.CfgProtocol <= 1 ? Json(ProtocolKey(cfg.CfgProtocol)) : Json()},
                   {"protocolCode", cfg.CfgProtocol}});
        return;
    }
    // The parity and protocol codes are range-checked here because ParityName and ProtocolName
    // give a normal name for any number, which would hide an unknown code.
    out << "Adresa modulu: " << int{cfg.CfgAddress} << "\n"
        << "Komunikační rychlost: " << SpeedText(cfg.CfgSpeedCode) << "\n"
        << "Parita: "
        << (cfg.CfgParity <= 2 ? ParityName(cfg.CfgParity) : "kód " + std::to_string(cfg.CfgParity)) << "\n"
        << "Komunikační protokol: "
        << (cfg.CfgProtocol <= 1 ? ProtocolName(cfg.CfgProtocol) : "kód " + std::to_string(cfg.CfgProtocol))
        << "\n";
}

uint32_t MaskOf(const TModuleConfig& cfg) {
    return PackBytes(cfg.CfgDinNegation[0], cfg.CfgDinNegation[1], cfg.CfgDinNegation[2],
                     cfg.CfgDinNegation[3]);
}

// Bit i of the mask stands for input DINi: 0x00000105 has bits 0, 2 and 8 set, so DIN0, DIN2 and
// DIN8 are listed.
void PrintNegation(std::ostream& out, uint32_t mask, bool json) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", mask);
    if (json) {
        Json negated = Json::array();
        for (int i = 0; i < 32; ++i) {
            if ((mask >> i) & 1u) {
                negated.push_back(i);
            }
        }
        WriteJson(out, {{"mask", mask}, {"maskHex", hex}, {"negated", negated}});
        return;
    }
    out << "Negace DIN: " << hex << "\n";
    out << "Negované vstupy:";
    bool any = false;
    for (int i = 0; i < 32; ++i) {
        if ((mask >> i) & 1u) {
            out << " DIN" << i;
            any = true;
        }
    }
    out << (any ? "\n" : " žádné\n");
}

} // namespace

// The config and negation verbs work on image, a local copy of the record's ModuleConfig, and pass
// it to the sequences by way of one host, whose last status serves for both success and failure
// texts.
int RunSettings(const Command& c, TData& data, std::ostream& out, std::ostream& err) {
    TerminalHost host;
    TModuleConfig image = data.ModuleConfig;
    switch (c.verb) {
    case Verb::ConfigGet: {
        const int rc = Outcome(ReadCommSettings(data, image, host), host, err);
        if (rc == ExitOk) {
            PrintConfig(out, image, c.json);
        }
        return rc;
    }
    case Verb::ConfigSet: {
        // What is not given stays as the module has it.
        if (const int rc = Outcome(ReadCommSettings(data, image, host), host, err); rc != ExitOk) {
            return rc;
        }
        if (c.newAddress)
            image.CfgAddress = *c.newAddress;
        if (c.newSpeedIndex)
            image.CfgSpeedCode = *c.newSpeedIndex;
        if (c.newParity)
            image.CfgParity = *c.newParity;
        if (c.newProtocol)
            image.CfgProtocol = *c.newProtocol;
        // Reached only after a successful read, so image holds the module's own values except
        // where an option replaced them. Without that read, the fields not given would be written
        // from the record's older copy.
        const int rc = Outcome(WriteCommSettings(data, image, host), host, err);
        if (rc == ExitOk) {
            out << Unpadded(host.LastStatus()) << " Modul ji použije po restartu.\n";
            // Shows image as it stands after the write; the module is not read a second time.
            PrintConfig(out, image, false);
        }
        return rc;
    }
    case Verb::NegationGet: {
        const int rc = Outcome(ReadDinNegation(data, image, host), host, err);
        if (rc == ExitOk) {
            PrintNegation(out, MaskOf(image), c.json);
        }
        return rc;
    }
    case Verb::NegationSet: {
        // Byte i takes bits 8*i to 8*i+7, and the cast drops the higher ones: mask 0x00000105
        // gives the bytes 05, 01, 00, 00. No read comes first, since the mask replaces every byte
        // of the field.
        for (size_t i = 0; i < image.CfgDinNegation.size(); ++i) {
            image.CfgDinNegation[i] = static_cast<uint8_t>(c.mask >> (8 * i));
        }
        const int rc = Outcome(WriteDinNegation(data, image, host), host, err);
        if (rc == ExitOk) {
            out << Unpadded(host.LastStatus()) << "\n";
            PrintNegation(out, c.mask, false);
        }
        return rc;
    }
    // The remaining verb is the restart. RestartModule takes no host and returns its text in the
    // result, so Outcome cannot serve here and the exit code is chosen on the spot.
    default: {
        const RestartResult r = RestartModule(data);
        if (r.outcome == SequenceOutcome::Done) {
            out << Unpadded(r.text) << "\n";
            return ExitOk;
        }
        err << Unpadded(r.text) << "\n";
        return r.outcome == SequenceOutcome::NotConnected ? ExitNoConnection : ExitModule;
    }
    }
}

} // namespace ctl
