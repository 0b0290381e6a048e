// The Modbus register map of one module (docs/gateway.md): what a request reads from the module's
// snapshot and what a write request asks of the module. Free of sockets and threads.
#pragma once

#include "Snapshot.h"
#include "WriteQueue.h"

#include <cstdint>
#include <span>
#include <vector>

namespace trivexd::map {

// Exception codes of the Modbus application protocol.
inline constexpr uint8_t kIllegalFunction = 0x01;
inline constexpr uint8_t kIllegalAddress = 0x02;
inline constexpr uint8_t kIllegalValue = 0x03;
inline constexpr uint8_t kDeviceFailure = 0x04;
inline constexpr uint8_t kPathUnavailable = 0x0A;
inline constexpr uint8_t kDeviceBusy = 0x06;
inline constexpr uint8_t kTargetFailed = 0x0B;

// Functions besides the reads and writes: what plant software asks a unit to learn what it is.
inline constexpr uint8_t kReportServerId = 17;
inline constexpr uint8_t kEncapsulated = 43;   // MEI transport
inline constexpr uint8_t kMeiDeviceId = 14;    // its Read Device Identification
inline constexpr uint8_t kDeviceIdObjects = 3; // basic objects: vendor, product code, revision
inline constexpr char kVendorName[] = "Trivex";

// Table sizes; every table starts at address 0.
inline constexpr int kDiscreteInputs = 32;
inline constexpr int kCoils = 65; // 0..31 run, 32..63 clear, 64 status clear
inline constexpr int kCoilRun = 0;
inline constexpr int kCoilClear = 32;
inline constexpr int kCoilStatusClear = 64;
inline constexpr int kInputRegisters = 97;
inline constexpr int kIrInputs = 0;   // 2 words
inline constexpr int kIrCounters = 2; // 32 x 2 words
inline constexpr int kIrStatus = 66;  // 2 words
inline constexpr int kIrOnline = 68;
inline constexpr int kIrAge = 69; // 2 words
inline constexpr int kIrLastError = 71;
inline constexpr int kIrCommSettings = 72; // address, speed code, parity, protocol
inline constexpr int kIrCountersAge = 76;  // 2 words
// The module's state and its line's figures, readable also while the module is offline.
inline constexpr int kIrStateAge = 78;      // 2 words: seconds online, or offline, since
inline constexpr int kIrLineExchanges = 80; // 2 words each from here, the low 32 bits of each count
inline constexpr int kIrLineTimeouts = 82;
inline constexpr int kIrLineFrameErrors = 84;
inline constexpr int kIrLineRetries = 86;
inline constexpr int kIrLineWritesDone = 88;
inline constexpr int kIrLineWritesFailed = 90;
inline constexpr int kIrLineWritesQueued = 92; // 1 word, saturated
inline constexpr int kIrLineCycleMs = 93;      // 2 words: the last counter cycle
inline constexpr int kIrLineCycleFloorMs = 95; // 2 words: its wire floor
inline constexpr int kHoldingRegisters = 66;
inline constexpr int kHrNegation = 0; // 2 words
inline constexpr int kHrPresets = 2;  // 32 x 2 words

// A request as the PDU gives it. values: coil states (0/1) for function 15, register words for 16,
// the one value for 5 and 6. For function 43: meiType, the read-device-id code and object id.
struct Request {
    uint8_t function = 0;
    uint16_t address = 0;
    uint16_t count = 0;
    std::vector<uint16_t> values;
    bool malformed = false; // the PDU's length or byte count disagrees with its function
    uint8_t meiType = 0;
    uint8_t idCode = 0;
    uint8_t objectId = 0;
};

// Parses the PDU (function code onward). False, with malformed set, when its length or byte count
// disagrees with what its function needs; functions the map does not know are taken as they come.
bool ParsePdu(std::span<const uint8_t> pdu, Request& request);

struct Decision {
    uint8_t exception = 0;    // non-zero: answer with this exception and nothing else
    bool write = false;       // the request writes: ops go to the module first
    bool identify = false;    // 17 or 43/14: answered by IdentityPdu
    std::vector<WriteOp> ops; // in order
};

// What to do with a request for a module that exists: an exception, a read from the snapshot, an
// identification, or the writes to carry out. Checks run in the order of the Modbus application
// protocol (function, then quantity, byte count and value, then address), then the gateway's own:
// whole 32-bit pairs, then online. A read of nothing but diagnostic registers (online flag, data
// age, last error; or the state's age and the line's figures) and the identification are answered
// also while the module is offline; anything else then gets 0x0B.
Decision Decide(const Request& request, bool writesEnabled, bool online);

// The reply PDU to function 17 or 43/14 for the unit, from the module's identification ("QX-7146C
// v.1.03": product code QX-7146C, revision 1.03). Empty for 43 while the module has never
// identified itself (answered 0x0B); 17 also reports whether the module runs (online).
std::vector<uint8_t> IdentityPdu(const Request& request, const ModuleSnapshot& snapshot, uint8_t unit);

// The four tables of the module as the snapshot fills them, at the given time for the data age.
struct Tables {
    std::array<uint8_t, kDiscreteInputs> discreteInputs{};
    std::array<uint8_t, kCoils> coils{};
    std::array<uint16_t, kInputRegisters> inputRegisters{};
    std::array<uint16_t, kHoldingRegisters> holdingRegisters{};
};
void Fill(const ModuleSnapshot& snapshot, Clock::time_point now, Tables& tables);

// The exception that answers a write that was not done: 0x06 when the module's queue was full (try
// again later), 0x0B when it waited past its write-timeout and was never sent (nothing reached the
// module, so a retry cannot repeat it), 0x04 for everything else.
uint8_t WriteException(WriteOutcome outcome);

} // namespace trivexd::map
