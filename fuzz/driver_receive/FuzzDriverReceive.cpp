// The receive paths of the driver libraries behind _Send (Quilink-2 on a line, Modbus RTU on a line,
// Quilink-2 over UDP), fed with what a peer might send.
//
// Input: byte 0 picks the path (mod 3), byte 1 the module address of the request; then steps, each a
// length byte and that many bytes (a chunk on the line, or one datagram); length 0 is a silence.
//
// Beyond the sanitizers, every call must end in a code of the closed set that its path can give,
// report it in status as well, write only the reply cells of a success, hand over only a checked
// frame of the request's module, and stop asking the transport once the peer has nothing more.
#include "Codes.h"
#include "Engine.h"
#include "ScriptedTransport.h"

#include "qxproto/Checksum.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int32_t kUntouched = -5;

enum Path { QuilinkLine = 0, ModbusLine = 1, QuilinkUdp = 2 };

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

bool IsReplyCode(int32_t rc, Path path) {
    if (rc == 0 || (rc >= 50 && rc <= 53) || (rc >= 70 && rc <= 76)) {
        return true;
    }
    return path == ModbusLine && (rc == 56 || (rc >= 60 && rc <= 64));
}

fuzzdrv::Script ParseScript(const uint8_t* data, size_t size) {
    fuzzdrv::Script s;
    size_t i = 0;
    while (i < size) {
        const size_t len = std::min<size_t>(data[i], size - i - 1);
        s.steps.emplace_back(data + i + 1, data + i + 1 + len);
        i += 1 + len;
    }
    return s;
}

int32_t Open(Path path, int32_t* handle) {
    if (path == QuilinkUdp) {
        KdrvBlock block{};
        block.cells[1] = 5000;
        block.cells[2] = 1000;
        block.cells[3] = 4;
        block.ipText = "127.0.0.1";
        return kdrv::InitLan(handle, &block);
    }
    const int32_t rc = kdrv::InitCom(handle, 1, path == ModbusLine);
    return rc != 0 ? rc : kdrv::SetConfig(*handle, 9600, 1000, 2, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const auto path = static_cast<Path>(data[0] % 3);
    const uint8_t address = data[1];
    fuzzdrv::Script script = ParseScript(data + 2, size - 2);
    fuzzdrv::UseScript(&script);

    int32_t handle = 0;
    Check(Open(path, &handle) == 0);
    std::vector<int32_t> reply(KDRV_BUFFER_CELLS, kUntouched);
    int32_t status = kUntouched;
    int32_t rc;
    if (path == ModbusLine) {
        const int32_t request[KDRV_MODBUS_REQUEST_CELLS] = {address, 69, 0,  8,  address, 102,
                                                            0,       0,  63, 63, 0,       0};
        int32_t count = kUntouched;
        rc = kdrv::SendModbus(handle, request, KDRV_MODBUS_REQUEST_CELLS, reply.data(), &count, &status);
        if (rc == 0) {
            // The frame as it came: the request's module and function, a right CRC, nothing beyond it.
            Check(count >= 5 && count <= 256);
            std::vector<uint8_t> frame;
            for (int32_t i = 0; i < count; ++i) {
                Check(reply[static_cast<size_t>(i)] >= 0 && reply[static_cast<size_t>(i)] <= 255);
                frame.push_back(static_cast<uint8_t>(reply[static_cast<size_t>(i)]));
            }
            Check(frame[0] == address && frame[1] == 69);
            const uint16_t crc = qxproto::Crc16Modbus(std::span(frame).first(frame.size() - 2));
            Check(frame[frame.size() - 2] == (crc & 0xFF) && frame.back() == (crc >> 8));
            Check(reply[static_cast<size_t>(count)] == kUntouched);
        } else {
            Check(count == 0);
            Check(reply[0] == kUntouched);
        }
    } else {
        const int32_t request[8] = {address, 102, 0, 0, 63, 63, 0, 0};
        int32_t firstByte = kUntouched;
        rc = kdrv::SendQuilink(handle, request, reply.data(), &firstByte, &status);
        Check(reply[4] == kUntouched);
        if (rc != 0) {
            Check(firstByte == 0 && reply[0] == kUntouched);
        }
    }
    Check(status == rc);
    Check(IsReplyCode(rc, path));
    // Once the steps are used up every wait ends in silence: the call must not go on asking.
    Check(script.receives <= script.steps.size() + 3);
    Check(kdrv::Done(&handle) == 0);
    fuzzdrv::UseScript(nullptr);
    return 0;
}
