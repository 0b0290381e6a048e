// The module's answer to the bytes that reach it: a frame on its serial line or a datagram from
// the LAN converter. No answer (nullopt) is the module staying silent.
#pragma once

#include "ModuleModel.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qxsim {

using Bytes = std::vector<uint8_t>;

// One whole Quilink-2 request frame.
std::optional<Bytes> AnswerQuilinkFrame(ModuleModel& m, std::span<const uint8_t> frame,
                                        Clock::time_point now);
// One whole Modbus RTU frame (any function).
std::optional<Bytes> AnswerModbusFrame(ModuleModel& m, std::span<const uint8_t> frame, Clock::time_point now);
// One UDP datagram as the LAN converter forwards it; the converter speaks Quilink-2 on its bus, so a
// module switched to Modbus RTU does not answer here.
std::optional<Bytes> AnswerUdpDatagram(ModuleModel& m, std::span<const uint8_t> datagram,
                                       Clock::time_point now);

} // namespace qxsim
