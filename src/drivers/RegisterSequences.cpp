/*
 * Moves a set of four configuration registers between a module and a TModuleConfig image, and
 * restarts the module. A RegisterSet ties each register number to its field and says how messages
 * and pauses are handled. ModuleLink performs the run, while the callbacks given to it store
 * values, show progress and let the host stop. The link's result is then turned into a status text
 * and an outcome. Without an open connection nothing is sent.
 */
#include "drivers/RegisterSequences.h"

#include "platform/Paths.h"
#include "qxproto/QxModule.h"

#include <array>
#include <string>

namespace {

constexpr const char* kReadProgress = " Probíhá čtení konfigurace z modulu (";
constexpr const char* kReadDone = " Konfigurace přečtena.";
constexpr const char* kWriteProgress = " Probíhá zápis konfigurace do modulu (";
constexpr const char* kWriteDone = " Konfigurace zapsána.";
constexpr const char* kReadBackDiffers = " Chyba zápisu dat.";
constexpr const char* kRestarted = " Modul restartován.";

// The prefixes end in an open bracket that is closed here, as in "(25 %)".
std::string Progress(const char* prefix, int percent) {
    return prefix + std::to_string(percent) + " %)";
}

SequenceOutcome Fail(SequenceHost& host, const ModuleLink& target, uint8_t status) {
    host.ShowStatus(" " + target.Text(status));
    return SequenceOutcome::Failed;
}

// Keeps the order of the fields, so index i in a run's callback means the same register in both
// arrays.
std::array<uint8_t, 4> RegistersOf(const RegisterSet& set) {
    std::array<uint8_t, 4> regs{};
    for (std::size_t i = 0; i < regs.size(); ++i)
        regs[i] = set.fields[i].reg;
    return regs;
}

// False means the host wants to stop, and the pause is then skipped.
bool LetMessagesRun(SequenceHost& host, bool pause) {
    if (!host.LetMessagesRun())
        return false;
    if (pause)
        platform::SleepMs(1);
    return true;
}

} // namespace

// Each accessor returns a reference, so one table serves both directions: a read assigns through
// it, a write takes the value from it. With both flags false, writes make no pauses and no
// messages run after the last register.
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

// Register k of the four maps to byte k of CfgDinNegation. Here writes do pause, and messages run
// after the last register too.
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

// The image is filled as the values arrive. If the third register fails, the first two fields are
// new and the others keep their old contents.
SequenceOutcome ReadRegisters(const TData& data, const RegisterSet& set, TModuleConfig& image,
                              SequenceHost& host, DriverBinding* binding) {
    if (!ConnectionOpen(&data))
        return SequenceOutcome::NotConnected;
    const ModuleLink target = TargetOf(data, data.ModuleAddress, binding);
    host.ShowStatus(Progress(kReadProgress, 0));
    const std::size_t count = set.fields.size();
    const std::array<uint8_t, 4> regs = RegistersOf(set);
    const RegisterRun run = target.ReadRegisters(regs, [&](std::size_t i, RegisterStep, uint8_t value) {
        set.fields[i].field(image) = value;
        // 25 per register gives 25, 50, 75 and 100; the step holds only for sets of four.
        host.ShowStatus(Progress(kReadProgress, static_cast<int>(25 * (i + 1))));
        // Without messagesAfterLast the host is not asked again after the last register, so a
        // complete read cannot end as Stopped.
        return (i + 1 == count && !set.messagesAfterLast) || LetMessagesRun(host, true);
    });
    if (run.end == RegisterEnd::Failed)
        return Fail(host, target, run.status);
    if (run.end == RegisterEnd::Stopped)
        return SequenceOutcome::Stopped;
    host.ShowStatus(kReadDone);
    return SequenceOutcome::Done;
}

// The image is a copy, so messages handled during the run cannot change what is written. Nothing
// is rolled back: after a failure or a stop, registers already written keep their new values in
// the module.
SequenceOutcome WriteRegisters(const TData& data, const RegisterSet& set, TModuleConfig image,
                               SequenceHost& host, DriverBinding* binding) {
    if (!ConnectionOpen(&data))
        return SequenceOutcome::NotConnected;
    // The address is taken once, so writing a new one to the address register does not redirect
    // the rest of the run.
    const ModuleLink target = TargetOf(data, data.ModuleAddress, binding);
    host.ShowStatus(Progress(kWriteProgress, 0));
    const std::size_t count = set.fields.size();
    std::array<RegisterWrite, 4> writes{};
    for (std::size_t i = 0; i < count; ++i)
        writes[i] = {set.fields[i].reg, set.fields[i].field(image)};
    const RegisterRun run = target.WriteRegisters(writes, [&](std::size_t i, RegisterStep step, uint8_t) {
        if (step == RegisterStep::Complete) {
            host.ShowStatus(Progress(kWriteProgress, static_cast<int>(25 * (i + 1))));
            if (i + 1 == count && !set.messagesAfterLast)
                return true;
        }
        // Reached after the write of a register as well as after its read-back, so a stop can fall
        // between the two.
        return LetMessagesRun(host, set.writePauses);
    });
    switch (run.end) {
    case RegisterEnd::Failed:
        return Fail(host, target, run.status);
    // No exchange failed here, so the driver has no error text to offer and a fixed text is shown.
    case RegisterEnd::Mismatch:
        host.ShowStatus(kReadBackDiffers);
        return SequenceOutcome::Failed;
    case RegisterEnd::Stopped:
        return SequenceOutcome::Stopped;
    case RegisterEnd::Done:
        break;
    }
    host.ShowStatus(kWriteDone);
    return SequenceOutcome::Done;
}

// Takes no host; the text to show is handed back in the result, also when there is no connection.
RestartResult RestartModule(const TData& data, DriverBinding* binding) {
    if (!ConnectionOpen(&data))
        return {SequenceOutcome::NotConnected, kNotConnectedText};
    const ModuleLink target = TargetOf(data, data.ModuleAddress, binding);
    // The text is fetched at once for either result, but only a failure uses it.
    const WordRead r = target.Described(target.Restart());
    if (!r.ok())
        return {SequenceOutcome::Failed, " " + r.text};
    return {SequenceOutcome::Done, kRestarted};
}
