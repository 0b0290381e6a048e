/*
 * Turns plain calls on a module into five-byte command exchanges and the replies back into values.
 * Exchange is the way down to the binding. Word adds the packing of D2..D5 into a 32-bit number,
 * while the register methods lay out their own bytes. The register runs are loops over
 * single-register exchanges that stop at the first failure and report how far they came. The
 * link's methods change nothing in the link itself, and a status of 0 means success throughout.
 */
#include "drivers/Module.h"

#include "platform/Codepage.h"
#include "qxproto/QxModule.h"

#include <string_view>
#include <utility>

namespace {

// D2..D5 of an identification reply: four characters of the module's code page.
std::string FourCharacters(const ExchangeResult& r) {
    const char bytes[4] = {static_cast<char>(r.d[1]), static_cast<char>(r.d[2]), static_cast<char>(r.d[3]),
                           static_cast<char>(r.d[4])};
    return platform::Cp1250ToUtf8(std::string_view(bytes, sizeof bytes));
}

// Takes over the run as collected so far, so the values and count of the registers completed
// before the end reach the caller. Ends without a failed exchange keep status 0.
RegisterRun Ended(RegisterRun run, RegisterEnd end, uint8_t status = 0) {
    run.end = end;
    run.status = status;
    return run;
}

// n is not checked here; the sum is cut to one byte.
uint8_t CounterItem(int n) {
    return static_cast<uint8_t>(qxproto::ItemCounterFirst + n);
}

} // namespace

// Also serves plain 32-bit values, in the byte order Word unpacks: 0x12345678 becomes {0, 0x78,
// 0x56, 0x34, 0x12}. As a mask, item 8 alone (0x100) becomes {0, 0, 1, 0, 0}.
std::array<uint8_t, 5> MaskBytes(uint32_t mask) {
    return {0, static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask >> 16),
            static_cast<uint8_t>(mask >> 24)};
}

ExchangeResult ModuleLink::Exchange(uint8_t command, uint8_t parameter,
                                    const std::array<uint8_t, 5>& data) const {
    return Binding().Command(handle_, address_, command, parameter, data);
}

WordRead ModuleLink::Described(WordRead w) const {
    w.text = Text(w.status);
    return w;
}

WordRead ModuleLink::Word(uint8_t command, uint8_t parameter, const std::array<uint8_t, 5>& data) const {
    const ExchangeResult r = Exchange(command, parameter, data);
    WordRead w;
    w.status = r.status;
    // After a failure the value stays 0, which is also a valid reading, so callers must look at
    // the status.
    if (r.ok())
        w.value = PackBytes(r.d[1], r.d[2], r.d[3], r.d[4]);
    return w;
}

uint8_t ModuleLink::Identify(std::string& name,
                             const std::function<void(const ExchangeResult&)>& step) const {
    std::array<std::string, 3> parts;
    for (uint8_t part = 0; part < parts.size(); ++part) {
        const ExchangeResult r = Exchange(ReadIdentification, part);
        // Called before the status check, so the step also sees the reply that ends the
        // identification.
        if (step)
            step(r);
        if (!r.ok())
            return r.status;
        parts[part] = FourCharacters(r);
    }
    // Assigned only once all three parts are in; a failure leaves the caller's name as it was.
    // "QX-7146C v.1.03" comes from "QX-7", "146C" and "1.03".
    name = parts[0] + parts[1] + std::string(qxproto::IdentVersionSeparator) + parts[2];
    return 0;
}

WordRead ModuleLink::ReadInputs() const {
    return Word(ReadItem, qxproto::ItemInputs);
}

WordRead ModuleLink::ReadStatus() const {
    // The :: is needed: inside the class the bare name means this method, not the command code.
    return Word(::ReadStatus, 0);
}

WordRead ModuleLink::ClearStatus() const {
    WordRead w = Word(::ClearStatus, 0);
    // Drops whatever data bytes came with the reply, so only the status counts.
    w.value = 0;
    return w;
}

WordRead ModuleLink::ReadRunMask() const {
    return Word(ReadItem, qxproto::ItemCounterRun);
}

WordRead ModuleLink::ReadCounter(int n) const {
    return Word(ReadItem, CounterItem(n));
}

WordRead ModuleLink::WriteRunMask(uint32_t mask) const {
    return Word(WriteItem, qxproto::ItemCounterRun, MaskBytes(mask));
}

WordRead ModuleLink::ClearCounters(uint32_t mask) const {
    return Word(WriteItem, qxproto::ItemCounterClear, MaskBytes(mask));
}

WordRead ModuleLink::PresetCounter(int n, uint32_t value) const {
    return Word(WriteItem, CounterItem(n), MaskBytes(value));
}

WordRead ModuleLink::Restart() const {
    return Word(WriteItem, qxproto::ItemRestart, qxproto::RestartPattern);
}

WordRead ModuleLink::ReadRegister(uint8_t reg) const {
    // The register number goes out twice, in D2 and D3: register 7 sends {0, 7, 7, 0, 0}. The
    // value comes back in D4, d[3].
    const ExchangeResult r = Exchange(::ReadRegister, 0, {0, reg, reg, 0, 0});
    return WordRead{r.status, r.d[3], {}};
}

RegisterRun ModuleLink::ReadRegisters(std::span<const uint8_t> regs, const RegisterStepFn& step) const {
    RegisterRun run;
    for (std::size_t i = 0; i < regs.size(); ++i) {
        const WordRead r = ReadRegister(regs[i]);
        if (!r.ok())
            return Ended(std::move(run), RegisterEnd::Failed, r.status);
        const auto value = static_cast<uint8_t>(r.value);
        run.values.push_back(value);
        // Counted before the step is asked, so a stop there still includes this register.
        run.done = i + 1;
        if (step && !step(i, RegisterStep::Complete, value))
            return Ended(std::move(run), RegisterEnd::Stopped);
    }
    return run;
}

RegisterRun ModuleLink::WriteRegisters(std::span<const RegisterWrite> writes,
                                       const RegisterStepFn& step) const {
    RegisterRun run;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const auto [reg, value] = writes[i];
        // Number and value are each sent twice: value 9 for register 5 sends {0, 5, 5, 9, 9}.
        const ExchangeResult w = Exchange(WriteRegister, 0, {0, reg, reg, value, value});
        if (!w.ok())
            return Ended(std::move(run), RegisterEnd::Failed, w.status);
        // A stop here leaves the register written in the module but neither verified nor counted
        // in done.
        if (step && !step(i, RegisterStep::Written, value))
            return Ended(std::move(run), RegisterEnd::Stopped);
        const WordRead r = ReadRegister(reg);
        if (!r.ok())
            return Ended(std::move(run), RegisterEnd::Failed, r.status);
        // The exchanges themselves succeeded, so status stays 0; done is then the index of the
        // differing register.
        if (r.value != value)
            return Ended(std::move(run), RegisterEnd::Mismatch);
        run.values.push_back(value);
        run.done = i + 1;
        if (step && !step(i, RegisterStep::Complete, value))
            return Ended(std::move(run), RegisterEnd::Stopped);
    }
    return run;
}
