// The Modbus register map as tables: which requests get which exception, which writes they become,
// and where each snapshot value appears.
#include "RegisterMap.h"
#include "TestClock.h"

#include <gtest/gtest.h>

namespace {

using namespace trivexd;
using namespace trivexd::map;

// Built without ParsePdu, so a row can ask for quantities and addresses directly. The value list
// stays empty, as a read carries no data.
Request Read(uint8_t function, uint16_t address, uint16_t count) {
    return Request{function, address, count, {}};
}

// The count follows the number of values, so a request built here cannot contradict itself; rows
// that need a wrong byte count go through Pdu instead. Values are given as Decide sees them:
// function 5 takes the raw word, such as 0xFF00, while function 15 takes one 0 or 1 per coil.
Request Write(uint8_t function, uint16_t address, std::vector<uint16_t> values) {
    const uint16_t count = static_cast<uint16_t>(values.size());
    return Request{function, address, count, std::move(values)};
}

// The result of ParsePdu is dropped on purpose. A PDU that fails to parse still leaves its
// function code and the malformed mark in the request, and Decide needs both to choose between an
// illegal function and an illegal value.
Request Pdu(std::vector<uint8_t> pdu) {
    Request r;
    ParsePdu(pdu, r);
    return r;
}

// The order of the checks is the one of the Modbus Application Protocol v1.1b3, whose
// state diagram for each function checks the function code (0x01), then the quantity, byte count
// or value (0x03), then the address (0x02); the gateway's own checks (whole 32-bit pairs, module
// online) come after them.
TEST(RegisterMap, Exceptions) {
    struct Case {
        const char* what;
        Request request;
        // With writes off, a write function is refused as unknown before its contents are looked
        // at. The same function 16 PDU with byte count 3 for two registers therefore gives
        // kIllegalFunction here when false and kIllegalValue when true.
        bool writes;
        // Offline does not close the whole input register table. The online flag, the ages next to
        // it and the line's figures can still be read, but a range that also touches one module
        // value, such as the status or the counters' age, is refused as a whole.
        bool online;
        // 0 means the request is accepted.
        uint8_t exception;
    };
    // Many rows break two rules at once, so that the expected code shows which check ran first.
    // Read(4, 200, 126) asks for too many registers at an address outside the map and must get the
    // quantity's exception; Write(5, kCoils, {0x1234}) has a bad value and a bad address and must
    // get the value's. Changing the order of the checks in Decide fails these rows even if each
    // check on its own still works.
    const std::vector<Case> cases = {
        {"inputs", Read(2, 0, 32), false, true, 0},
        {"inputs past the end", Read(2, 1, 32), false, true, kIllegalAddress},
        {"no inputs", Read(2, 0, 0), false, true, kIllegalValue},
        {"no registers", Read(4, 0, 0), false, true, kIllegalValue},
        {"2001 inputs", Read(2, 0, 2001), false, true, kIllegalValue},
        {"2001 coils", Read(1, 0, 2001), false, true, kIllegalValue},
        {"126 holding registers", Read(3, 0, 126), false, true, kIllegalValue},
        {"126 input registers", Read(4, 0, 126), false, true, kIllegalValue},
        {"quantity before address", Read(4, 200, 126), false, true, kIllegalValue},
        {"quantity before offline", Read(3, 0, 0), false, false, kIllegalValue},
        {"coils", Read(1, 0, kCoils), false, true, 0},
        {"coil past the end", Read(1, kCoils, 1), false, true, kIllegalAddress},
        {"all input registers", Read(4, 0, kInputRegisters), false, true, 0},
        {"input register past the end", Read(4, kInputRegisters - 1, 2), false, true, kIllegalAddress},
        {"holding registers", Read(3, 0, kHoldingRegisters), false, true, 0},
        {"holding register past the end", Read(3, kHoldingRegisters, 1), false, true, kIllegalAddress},
        {"offline: inputs", Read(2, 0, 1), false, false, kTargetFailed},
        {"offline: counters", Read(4, kIrCounters, 2), false, false, kTargetFailed},
        {"offline: diagnostics stay readable", Read(4, kIrOnline, 4), false, false, 0},
        {"offline: diagnostics with the status before them", Read(4, kIrStatus, 3), false, false,
         kTargetFailed},
        {"offline: the state's age and the line's figures",
         Read(4, kIrStateAge, kInputRegisters - kIrStateAge), false, false, 0},
        {"offline: the line's figures with the counters' age", Read(4, kIrCountersAge, 4), false, false,
         kTargetFailed},
        {"offline: outside the map first", Read(4, 200, 1), false, false, kIllegalAddress},
        {"unknown function", Read(23, 0, 1), true, true, kIllegalFunction},
        {"read exception status", Pdu({7}), true, true, kIllegalFunction},
        {"diagnostics", Pdu({8, 0, 0, 0x12, 0x34}), true, true, kIllegalFunction},
        {"function 0x41 with data", Pdu({0x41, 1, 2, 3}), true, true, kIllegalFunction},
        {"function before a malformed PDU", Pdu({0x41}), true, true, kIllegalFunction},
        {"write of a read-only unit before its byte count", Pdu({16, 0, 0, 0, 2, 3, 0, 0, 0}), false, true,
         kIllegalFunction},
        {"registers: byte count disagrees", Pdu({16, 0, 0, 0, 2, 3, 0, 0, 0}), true, true, kIllegalValue},
        {"registers: fewer bytes than counted", Pdu({16, 0, 0, 0, 2, 4, 0, 0, 0}), true, true, kIllegalValue},
        {"coils: byte count disagrees", Pdu({15, 0, 0, 0, 9, 1, 0xFF}), true, true, kIllegalValue},
        {"no coils", Pdu({15, 0, 0, 0, 0, 0}), true, true, kIllegalValue},
        {"1969 coils", Write(15, 0, std::vector<uint16_t>(1969, 0)), true, true, kIllegalValue},
        {"124 registers", Write(16, 0, std::vector<uint16_t>(124, 0)), true, true, kIllegalValue},
        {"124 registers past the end: quantity first", Write(16, 100, std::vector<uint16_t>(124, 0)), true,
         true, kIllegalValue},
        {"read of 3 bytes", Pdu({3, 0, 0}), true, true, kIllegalValue},
        {"read with a byte too many", Pdu({3, 0, 0, 0, 1, 0}), true, true, kIllegalValue},
        {"coil value before its address", Write(5, kCoils, {0x1234}), true, true, kIllegalValue},
        {"address before the 32-bit pair", Write(6, kHoldingRegisters + 1, {1}), true, true, kIllegalAddress},
        {"address before offline", Write(16, kHoldingRegisters, {0, 1}), true, false, kIllegalAddress},
        {"report server id", Pdu({17}), false, false, 0},
        {"report server id with data", Pdu({17, 0}), false, true, kIllegalValue},
        {"device identification, basic", Pdu({43, 14, 1, 0}), false, true, 0},
        {"device identification, offline", Pdu({43, 14, 1, 0}), false, false, 0},
        {"device identification, extended asked", Pdu({43, 14, 3, 0}), false, true, 0},
        {"device identification, one object", Pdu({43, 14, 4, 2}), false, true, 0},
        {"device identification, no such object", Pdu({43, 14, 4, 3}), false, true, kIllegalAddress},
        {"device identification, stream from an unknown object", Pdu({43, 14, 1, 0x80}), false, true, 0},
        {"device identification, code 0", Pdu({43, 14, 0, 0}), false, true, kIllegalValue},
        {"device identification, code 5", Pdu({43, 14, 5, 0}), false, true, kIllegalValue},
        {"device identification, short", Pdu({43, 14, 1}), false, true, kIllegalValue},
        {"MEI type 13", Pdu({43, 13, 0, 0}), false, true, kIllegalFunction},
        {"function 43 alone", Pdu({43}), false, true, kIllegalValue},
        {"write coil, writes off", Write(5, 0, {0xFF00}), false, true, kIllegalFunction},
        {"write registers, writes off", Write(16, 0, {0, 1}), false, true, kIllegalFunction},
        {"write coil, bad value", Write(5, 0, {0x1234}), true, true, kIllegalValue},
        {"write coil past the end", Write(5, kCoils, {0xFF00}), true, true, kIllegalAddress},
        {"half a 32-bit register", Write(6, 0, {1}), true, true, kIllegalValue},
        {"odd start of a pair", Write(16, 1, {0, 1}), true, true, kIllegalValue},
        {"registers past the end", Write(16, kHoldingRegisters - 2, {0, 1, 2, 3}), true, true,
         kIllegalAddress},
        {"offline write", Write(16, 0, {0, 1}), true, false, kTargetFailed},
        {"input registers are read-only", Write(16, 200, {0, 1}), true, true, kIllegalAddress},
    };
    for (const Case& c : cases) {
        const Decision d = Decide(c.request, c.writes, c.online);
        EXPECT_EQ(d.exception, c.exception) << c.what;
        // Only an accepted request for one of these two functions may be marked as identification.
        // A refused one, such as function 43 with code 5, must leave the mark off, or it would be
        // answered with identity data instead of its exception.
        const bool identifies = c.request.function == kReportServerId || c.request.function == kEncapsulated;
        EXPECT_EQ(d.identify, identifies && !c.exception) << c.what;
    }
}

TEST(RegisterMap, Identification) {
    // One snapshot serves the whole test; the loop below overwrites its online flag and name for
    // each row.
    ModuleSnapshot s;
    s.online = true;
    s.moduleName = "QX-7146C v.1.03";
    // Gives the characters alone, without a terminating zero or a length, so the expected replies
    // have to state their lengths themselves.
    const auto bytes = [](std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    const auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // An identification object is its id, the length of its text, then the text: id 0, 6 bytes,
    // "Trivex".
    const std::vector<uint8_t> vendor = cat({{0, 6}, bytes("Trivex")});
    const std::vector<uint8_t> product = cat({{1, 8}, bytes("QX-7146C")});
    // Product code and revision both come from the one module name: "QX-7146C v.1.03" is split
    // around " v.", giving 8 bytes before it and 4 after. Without a version in the name the
    // revision object is still sent, with length 0.
    const std::vector<uint8_t> revision = cat({{2, 4}, bytes("1.03")});
    struct Case {
        const char* what;
        std::vector<uint8_t> request;
        bool online;
        // Held as a string of its own, because the loop assigns to s.moduleName while the rows
        // that were filled from it are still to come.
        std::string name;
        std::vector<uint8_t> reply; // empty: 0x0B
    };
    // In the function 43 replies the byte before the objects is how many follow: a stream from
    // object 0 has 3, from object 1 has 2, and a single object 1. The function 17 replies count
    // the bytes after the length: unit, run indicator and the 15 characters of the name make 17,
    // and with no name 2 remain. Only function 43 has nothing to send for a module that was never
    // identified; function 17 still answers with unit and run indicator.
    const std::vector<Case> cases = {
        {"basic stream",
         {43, 14, 1, 0},
         true,
         s.moduleName,
         cat({{43, 14, 1, 0x81, 0, 0, 3}, vendor, product, revision})},
        {"stream from the product code",
         {43, 14, 1, 1},
         true,
         s.moduleName,
         cat({{43, 14, 1, 0x81, 0, 0, 2}, product, revision})},
        {"stream from an unknown object starts over",
         {43, 14, 2, 0x55},
         true,
         s.moduleName,
         cat({{43, 14, 2, 0x81, 0, 0, 3}, vendor, product, revision})},
        {"revision alone", {43, 14, 4, 2}, true, s.moduleName, cat({{43, 14, 4, 0x81, 0, 0, 1}, revision})},
        {"offline: what it said when it last answered",
         {43, 14, 4, 1},
         false,
         s.moduleName,
         cat({{43, 14, 4, 0x81, 0, 0, 1}, product})},
        {"a name without a version", {43, 14, 4, 2}, true, "QX-7140C", {43, 14, 4, 0x81, 0, 0, 1, 2, 0}},
        {"never identified", {43, 14, 1, 0}, false, "", {}},
        {"server id: unit, running, identification",
         {17},
         true,
         s.moduleName,
         cat({{17, 17, 5, 0xFF}, bytes("QX-7146C v.1.03")})},
        {"server id offline", {17}, false, s.moduleName, cat({{17, 17, 5, 0x00}, bytes("QX-7146C v.1.03")})},
        {"server id never identified", {17}, false, "", {17, 2, 5, 0x00}},
    };
    for (const Case& c : cases) {
        s.online = c.online;
        s.moduleName = c.name;
        const Request r = Pdu(c.request);
        // Writes are off here, as identification must not depend on them. The row that expects an
        // empty reply passes this check too: Decide accepts the request, and only IdentityPdu
        // finds that there is no name to report.
        ASSERT_TRUE(Decide(r, false, c.online).identify) << c.what;
        EXPECT_EQ(IdentityPdu(r, s, 5), c.reply) << c.what;
    }
}

TEST(RegisterMap, WritesBecomeModuleOperations) {
    struct Case {
        const char* what;
        Request request;
        std::vector<WriteOp> ops;
    };
    // In a RunBits operation the first number is the mask of counters touched and the second their
    // new state. Coils 2 to 4 written 1, 0, 1 give the mask 0x1C (bits 2, 3, 4) and the state 0x14
    // (bits 2 and 4), so counter 3 is stopped and the others are left alone. For a preset, the
    // last number is the counter: registers 62 and 63 of the presets are pair 31.
    const std::vector<Case> cases = {
        {"start CNT5", Write(5, 5, {0xFF00}), {{WriteKind::RunBits, 1u << 5, 1u << 5, 0}}},
        {"stop CNT31", Write(5, 31, {0}), {{WriteKind::RunBits, 1u << 31, 0, 0}}},
        {"run bits 2..4: on, off, on", Write(15, 2, {1, 0, 1}), {{WriteKind::RunBits, 0x1C, 0x14, 0}}},
        {"clear CNT0", Write(5, kCoilClear, {0xFF00}), {{WriteKind::Clear, 1, 0, 0}}},
        {"a clear coil written 0 does nothing", Write(5, kCoilClear + 3, {0}), {}},
        {"run bit, clears, status in one request",
         Write(15, 31,
               [] {
                   // The write starts at coil 31, so v[i] is coil 31 + i, and the 34 values run
                   // from the last run bit across the 32 clear coils to the status clear. The
                   // clears are gathered into one operation with a mask, and the zeros between
                   // them add nothing to it.
                   std::vector<uint16_t> v(34, 0);
                   v[0] = 1;  // CNT31 runs
                   v[1] = 1;  // clear CNT0
                   v[32] = 1; // clear CNT31
                   v[33] = 1; // status clear
                   return v;
               }()),
         {{WriteKind::RunBits, 1u << 31, 1u << 31, 0},
          {WriteKind::Clear, 1u | 1u << 31, 0, 0},
          {WriteKind::StatusClear, 0, 0, 0}}},
        {"negation, high word first",
         Write(16, kHrNegation, {0x1234, 0x5678}),
         {{WriteKind::Negation, 0, 0x12345678, 0}}},
        {"preset CNT0", Write(16, kHrPresets, {0x0001, 0x0002}), {{WriteKind::Preset, 0, 0x00010002, 0}}},
        {"negation and two presets, in address order",
         Write(16, 0, {0, 0xFF, 0, 7, 0xFFFF, 0xFFFF}),
         {{WriteKind::Negation, 0, 0xFF, 0},
          {WriteKind::Preset, 0, 7, 0},
          {WriteKind::Preset, 0, 0xFFFFFFFF, 1}}},
        {"preset CNT31", Write(16, kHrPresets + 62, {0, 9}), {{WriteKind::Preset, 0, 9, 31}}},
    };
    for (const Case& c : cases) {
        // Writes are on and the module online, so that the operations depend on the request alone.
        const Decision d = Decide(c.request, true, true);
        EXPECT_EQ(d.exception, 0) << c.what;
        // Also holds for the row without operations: a clear coil written 0 is an accepted write
        // that has nothing to do, not a read.
        EXPECT_TRUE(d.write) << c.what;
        EXPECT_EQ(d.ops, c.ops) << c.what;
    }
    // A read stays a read even where writes are allowed.
    EXPECT_FALSE(Decide(Read(3, 0, 2), true, true).write);
}

TEST(RegisterMap, SnapshotValuesInTheirPlaces) {
    ModuleSnapshot s;
    s.online = true;
    // Bits 0, 2 and 31 are set, which tells a correct bit order from a reversed one.
    s.inputs = 0x80000005;
    // The two halves differ, so that swapped words would show in the registers.
    s.counters[0] = 0x00010002;
    s.counters[31] = 0xFFFFFFFF;
    s.runMask = 0x80000001;
    s.status = 0x00000050;
    s.negation = 0x0000FF00;
    s.presets[1] = 77;
    s.comm = {7, 5, 2, 1};
    s.lastError = 50;
    // Taken once and handed to Fill, which makes the ages exact: with a second look at the clock,
    // 1234 ms could come out as 1235.
    const Clock::time_point now = Clock::now();
    s.lastGoodRead = now - std::chrono::milliseconds(1234);
    // The counters carry an age of their own: a cycle takes far longer than one exchange.
    s.countersReadAt = now - std::chrono::milliseconds(70000);
    Tables t;
    Fill(s, now, t);

    EXPECT_EQ(t.discreteInputs[0], 1);
    EXPECT_EQ(t.discreteInputs[1], 0);
    EXPECT_EQ(t.discreteInputs[2], 1);
    EXPECT_EQ(t.discreteInputs[31], 1);
    EXPECT_EQ(t.coils[0], 1);
    EXPECT_EQ(t.coils[1], 0);
    EXPECT_EQ(t.coils[31], 1);
    EXPECT_EQ(t.coils[kCoilClear], 0);
    EXPECT_EQ(t.coils[kCoilStatusClear], 0);
    // A reference, not a copy: the later calls of Fill refill the same tables, and the checks
    // after them must see the new values.
    const auto& ir = t.inputRegisters;
    EXPECT_EQ(ir[kIrInputs], 0x8000);
    EXPECT_EQ(ir[kIrInputs + 1], 0x0005);
    EXPECT_EQ(ir[kIrCounters], 0x0001);
    EXPECT_EQ(ir[kIrCounters + 1], 0x0002);
    // Counter 31 starts at 2 * 31 = 62, as each counter takes two registers, high word first.
    EXPECT_EQ(ir[kIrCounters + 62], 0xFFFF);
    EXPECT_EQ(ir[kIrCounters + 63], 0xFFFF);
    EXPECT_EQ(ir[kIrStatus + 1], 0x0050);
    EXPECT_EQ(ir[kIrOnline], 1);
    EXPECT_EQ(ir[kIrAge], 0);
    EXPECT_EQ(ir[kIrAge + 1], 1234);
    EXPECT_EQ(ir[kIrLastError], 50);
    EXPECT_EQ(ir[kIrCommSettings], 7);
    EXPECT_EQ(ir[kIrCommSettings + 3], 1);
    EXPECT_EQ(ir[kIrCountersAge], 1); // 70000 = 0x00011170
    EXPECT_EQ(ir[kIrCountersAge + 1], 0x1170);
    EXPECT_EQ(t.holdingRegisters[kHrNegation + 1], 0xFF00);
    // Preset 1 takes the registers 2 and 3 of the presets; 77 fits in the low word, which is the
    // second.
    EXPECT_EQ(t.holdingRegisters[kHrPresets + 3], 77);

    // The snapshot has no LineHealth yet, and Fill must cope with the null pointer by giving
    // zeros.
    EXPECT_EQ(ir[kIrLineExchanges], 0) << "no line figures before the poller starts";
    EXPECT_EQ(ir[kIrLineExchanges + 1], 0);

    s.stateSince = now - std::chrono::seconds(70000);
    // The 65 ms are what one unit of the second argument of Cycle adds to the floor: 10 of them
    // make the 650 ms expected below.
    auto line = std::make_shared<LineHealth>("l", std::chrono::milliseconds(65));
    line->exchanges = 0x1'0002'0003; // the low 32 bits: a client sees the count wrap
    line->timeouts = 5;
    line->frameErrors = 6;
    line->retries = 7;
    line->writesDone = 8;
    line->writesFailed = 9;
    // The queue length has a single register, so 70000 does not fit. It must stop at 65535 instead
    // of wrapping to 4464, which would look like a shorter queue.
    line->writesQueued = 70000;
    line->Cycle(std::chrono::milliseconds(2500), 10); // 2.5 s against a floor of 0.65 s
    s.line = line;
    Fill(s, now, t);
    // The high word is widened to 32 unsigned bits before the shift; as a plain uint16_t it would
    // be promoted to int, and 0xFFFF shifted by 16 does not fit there.
    const auto word32 = [&ir](int reg) { return uint32_t{ir[reg]} << 16 | ir[reg + 1]; };
    EXPECT_EQ(word32(kIrStateAge), 70000u) << "seconds in the state";
    EXPECT_EQ(word32(kIrLineExchanges), 0x0002'0003u);
    EXPECT_EQ(word32(kIrLineTimeouts), 5u);
    EXPECT_EQ(word32(kIrLineFrameErrors), 6u);
    EXPECT_EQ(word32(kIrLineRetries), 7u);
    EXPECT_EQ(word32(kIrLineWritesDone), 8u);
    EXPECT_EQ(word32(kIrLineWritesFailed), 9u);
    EXPECT_EQ(ir[kIrLineWritesQueued], 0xFFFF) << "saturated";
    EXPECT_EQ(word32(kIrLineCycleMs), 2500u);
    EXPECT_EQ(word32(kIrLineCycleFloorMs), 650u);

    // A default time point stands for "never happened". It must be recognised as such and not
    // subtracted from now, which would give an age counted from the clock's epoch.
    s.lastGoodRead = {};
    s.stateSince = {};
    Fill(s, now, t);
    EXPECT_EQ(word32(kIrStateAge), 0xFFFF'FFFFu) << "no state yet";
    EXPECT_EQ(ir[kIrAge], 0xFFFF) << "never read: the largest age";
    EXPECT_EQ(ir[kIrAge + 1], 0xFFFF);
    // Cleared in a step of its own, because the counters' age has its own time point and its own
    // "never".
    s.countersReadAt = {};
    Fill(s, now, t);
    EXPECT_EQ(ir[kIrCountersAge], 0xFFFF) << "no counter cycle yet";
    EXPECT_EQ(ir[kIrCountersAge + 1], 0xFFFF);
}

// Ages are 64-bit and narrowed only by the registers' 32 bits: 4294967295 keeps saying "never", so
// a longer age in ms stops one short of it; the seconds in the state last 136 years.
TEST(RegisterMap, AgesOverMonthsKeepTheirMeaning) {
    using testutil::kDays400;
    using testutil::kDays60;
    const struct {
        const char* name;
        std::chrono::hours after;
        // 32 bits of milliseconds last about 49.7 days. A day is 86,400,000 and fits; 60 days are
        // 5,184,000,000 and do not, so the age stays at 0xFFFFFFFE, one below the value for
        // "never".
        uint32_t ageMs;
        // The same 60 days are only 5,184,000 seconds, so this value is exact in all three rows.
        uint32_t stateS;
    } cases[] = {
        {"a day", std::chrono::hours(24), 86'400'000, 86'400},
        {"60 days", kDays60, 0xFFFF'FFFE, 5'184'000},
        {"400 days", kDays400, 0xFFFF'FFFE, 34'560'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock for each row, so that the time advanced in one does not add to the next.
        testutil::TestClock clock;
        ModuleSnapshot s;
        s.online = true;
        s.countersRead = true;
        // All three are set from the clock before it is advanced, so each age equals the row's
        // duration.
        s.lastGoodRead = s.countersReadAt = s.stateSince = clock.Now();
        clock.Advance(c.after);
        Tables t;
        Fill(s, clock.Now(), t);
        const auto word32 = [&t](int reg) {
            return uint32_t{t.inputRegisters[reg]} << 16 | t.inputRegisters[reg + 1];
        };
        EXPECT_EQ(word32(kIrAge), c.ageMs);
        EXPECT_EQ(word32(kIrCountersAge), c.ageMs);
        EXPECT_EQ(word32(kIrStateAge), c.stateS);
    }
    // A counter cycle beyond 2^32 us (71 minutes) in the registers' milliseconds.
    ModuleSnapshot s;
    auto line = std::make_shared<LineHealth>("l", std::chrono::milliseconds(10));
    // Two hours are 7,200,000,000 us, above the 4,294,967,296 that 32 bits can count, so a cycle
    // kept in 32-bit microseconds would come out wrong here. The floor is 1000 times the 10 ms
    // given above.
    line->Cycle(std::chrono::hours(2), 1000);
    s.line = line;
    Tables t;
    // The time passed does not matter here: only the line's figures are checked, and they are
    // durations, not ages.
    Fill(s, testutil::TestClock().Now(), t);
    // 7,200,000 is 0x006DDD00, so both registers are needed: 0x006D, then 0xDD00.
    EXPECT_EQ(uint32_t{t.inputRegisters[kIrLineCycleMs]} << 16 | t.inputRegisters[kIrLineCycleMs + 1],
              7'200'000u);
    EXPECT_EQ(uint32_t{t.inputRegisters[kIrLineCycleFloorMs]} << 16 |
                  t.inputRegisters[kIrLineCycleFloorMs + 1],
              10'000u);
}

TEST(RegisterMap, WriteNotDoneGetsTheExceptionOfItsCause) {
    // Modbus application protocol 1.1b3, section 7: 0x04 server device failure, 0x06 server device
    // busy (retry later), 0x0B gateway target device failed to respond.
    const struct {
        WriteOutcome outcome;
        uint8_t exception;
    } cases[] = {
        {WriteOutcome::DriverError, kDeviceFailure},
        {WriteOutcome::ReadBackMismatch, kDeviceFailure},
        {WriteOutcome::Stopped, kDeviceFailure},
        {WriteOutcome::Busy, 0x06},
        {WriteOutcome::Expired, 0x0B},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WriteException(c.outcome), c.exception) << static_cast<int>(c.outcome);
}

TEST(RegisterMap, ParsesPdus) {
    // The same request is reused for all the PDUs below, so ParsePdu must also clear what the
    // previous one left behind.
    Request r;
    // Ten coils from address 2 need two data bytes. The lowest bit comes first: 0b10000001 gives
    // 1, 0, 0, 0, 0, 0, 0, 1 for the coils 2 to 9, and 0b00000010 gives 0, 1 for 10 and 11. The
    // six bits left over in the last byte must not become values.
    const uint8_t coils[] = {15, 0x00, 0x02, 0x00, 0x0A, 0x02, 0b10000001, 0b00000010};
    ASSERT_TRUE(ParsePdu(coils, r));
    EXPECT_EQ(r.address, 2);
    EXPECT_EQ(r.count, 10);
    EXPECT_EQ(r.values, (std::vector<uint16_t>{1, 0, 0, 0, 0, 0, 0, 1, 0, 1}));
    const uint8_t regs[] = {16, 0x00, 0x00, 0x00, 0x02, 0x04, 0x12, 0x34, 0x56, 0x78};
    ASSERT_TRUE(ParsePdu(regs, r));
    EXPECT_EQ(r.values, (std::vector<uint16_t>{0x1234, 0x5678}));
    // The byte count 3 agrees with the three bytes that follow, but two registers need four, so
    // the PDU is malformed all the same.
    const uint8_t shortCount[] = {16, 0x00, 0x00, 0x00, 0x02, 0x03, 0x12, 0x34, 0x56};
    EXPECT_FALSE(ParsePdu(shortCount, r));
    EXPECT_TRUE(r.malformed);
    EXPECT_EQ(r.function, 16) << "known, so that the answer can name it";
    const uint8_t truncated[] = {3, 0x00};
    EXPECT_FALSE(ParsePdu(truncated, r));
    EXPECT_TRUE(r.malformed);
    // An unknown function is not a parse failure, since nothing is known about the layout of its
    // data. It parses, and Decide then refuses it as an illegal function instead of an illegal
    // value.
    const uint8_t unknown[] = {0x41, 0xDE, 0xAD};
    EXPECT_TRUE(ParsePdu(unknown, r));
    EXPECT_EQ(r.function, 0x41);
    // The truncated PDU before this one set the mark, so this also checks that it is reset.
    EXPECT_FALSE(r.malformed);
    const uint8_t identification[] = {43, 14, 4, 2};
    ASSERT_TRUE(ParsePdu(identification, r));
    EXPECT_EQ(r.idCode, 4);
    EXPECT_EQ(r.objectId, 2);
}

} // namespace
