#include "drivers/RegisterSequences.h"

#include "drivers/Kdrv410.h"
#include "platform/Paths.h"
#include "qxproto/QxModule.h"

#include <string>

namespace {

constexpr const char* kReadProgress = " Probíhá čtení konfigurace z modulu (";
constexpr const char* kReadDone = " Konfigurace přečtena.";
constexpr const char* kWriteProgress = " Probíhá zápis konfigurace do modulu (";
constexpr const char* kWriteDone = " Konfigurace zapsána.";
constexpr const char* kReadBackDiffers = " Chyba zápisu dat.";
constexpr const char* kRestarted = " Modul restartován.";

std::string Progress(const char* prefix, int percent) {
    return prefix + std::to_string(percent) + " %)";
}

ExchangeResult ReadRegisterOf(const ModuleTarget& target, uint8_t reg) {
    return Exchange(target, ReadRegister, 0, {0, reg, reg, 0, 0});
}

// The value of a register read is the fourth reply byte.
uint8_t RegisterValue(const ExchangeResult& r) {
    return r.d[3];
}

SequenceOutcome Fail(SequenceHost& host, const ModuleTarget& target, const ExchangeResult& r) {
    host.ShowStatus(" " + DriverStatusText(BindingOf(target), target.kind, r.status));
    return SequenceOutcome::Failed;
}

bool LetMessagesRun(SequenceHost& host, bool pause) {
    if (!host.LetMessagesRun())
        return false;
    if (pause)
        platform::SleepMs(1);
    return true;
}

} // namespace

const RegisterSet kCommRegisters{
    {{
        {qxproto::RegAddress, [](TModuleConfig& c) -> uint8_t& { return c.CfgAddress; }},
        {qxproto::RegSpeed, [](TModuleConfig& c) -> uint8_t& { return c.CfgSpeedCode; }},
        {qxproto::RegParity, [](TModuleConfig& c) -> uint8_t& { return c.CfgParity; }},
        {qxproto::RegProtocol, [](TModuleConfig& c) -> uint8_t& { return c.CfgProtocol; }},
    }},
    false,
    false,
};

const RegisterSet kDinNegationRegisters{
    {{
        {qxproto::RegDinNegation0, [](TModuleConfig& c) -> uint8_t& { return c.CfgDinNegation[0]; }},
        {qxproto::RegDinNegation1, [](TModuleConfig& c) -> uint8_t& { return c.CfgDinNegation[1]; }},
        {qxproto::RegDinNegation2, [](TModuleConfig& c) -> uint8_t& { return c.CfgDinNegation[2]; }},
        {qxproto::RegDinNegation3, [](TModuleConfig& c) -> uint8_t& { return c.CfgDinNegation[3]; }},
    }},
    true,
    true,
};

SequenceOutcome ReadRegisters(const TData& data, const RegisterSet& set, TModuleConfig& image,
                              SequenceHost& host, DriverBinding* binding) {
    if (!ConnectionOpen(&data))
        return SequenceOutcome::NotConnected;
    ModuleTarget target = TargetOf(data);
    target.binding = binding;
    host.ShowStatus(Progress(kReadProgress, 0));
    const size_t count = set.fields.size();
    for (size_t i = 0; i < count; ++i) {
        const RegisterField& f = set.fields[i];
        const ExchangeResult r = ReadRegisterOf(target, f.reg);
        if (!r.ok())
            return Fail(host, target, r);
        f.field(image) = RegisterValue(r);
        host.ShowStatus(Progress(kReadProgress, static_cast<int>(25 * (i + 1))));
        if ((i + 1 < count || set.messagesAfterLast) && !LetMessagesRun(host, true))
            return SequenceOutcome::Stopped;
    }
    host.ShowStatus(kReadDone);
    return SequenceOutcome::Done;
}

SequenceOutcome WriteRegisters(const TData& data, const RegisterSet& set, TModuleConfig image,
                               SequenceHost& host, DriverBinding* binding) {
    if (!ConnectionOpen(&data))
        return SequenceOutcome::NotConnected;
    ModuleTarget target = TargetOf(data);
    target.binding = binding;
    host.ShowStatus(Progress(kWriteProgress, 0));
    const size_t count = set.fields.size();
    for (size_t i = 0; i < count; ++i) {
        const RegisterField& f = set.fields[i];
        const uint8_t value = f.field(image);
        const ExchangeResult w = Exchange(target, WriteRegister, 0, {0, f.reg, f.reg, value, value});
        if (!w.ok())
            return Fail(host, target, w);
        if (!LetMessagesRun(host, set.writePauses))
            return SequenceOutcome::Stopped;
        const ExchangeResult r = ReadRegisterOf(target, f.reg);
        if (!r.ok())
            return Fail(host, target, r);
        if (RegisterValue(r) != value) {
            host.ShowStatus(kReadBackDiffers);
            return SequenceOutcome::Failed;
        }
        host.ShowStatus(Progress(kWriteProgress, static_cast<int>(25 * (i + 1))));
        if ((i + 1 < count || set.messagesAfterLast) && !LetMessagesRun(host, set.writePauses))
            return SequenceOutcome::Stopped;
    }
    host.ShowStatus(kWriteDone);
    return SequenceOutcome::Done;
}

RestartResult RestartModule(const TData& data, DriverBinding* binding) {
    if (!ConnectionOpen(&data))
        return {SequenceOutcome::NotConnected, kNotConnectedText};
    ModuleTarget target = TargetOf(data);
    target.binding = binding;
    const ExchangeResult r = Exchange(target, WriteItem, qxproto::ItemRestart, qxproto::RestartPattern);
    const std::string text = DriverStatusText(BindingOf(target), target.kind, r.status);
    if (!r.ok())
        return {SequenceOutcome::Failed, " " + text};
    return {SequenceOutcome::Done, kRestarted};
}
