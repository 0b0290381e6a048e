#include "Engine.h"

#include "PortMap.h"
#include "Transport.h"

#include "qxproto/Checksum.h"
#include "qxproto/ModbusRtu.h"
#include "qxproto/Quilink.h"
#include "qxproto/QxModule.h"
#include "qxproto/StreamReader.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace kdrv {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

enum class Protocol { Quilink, Modbus };

struct Connection {
    // Held for the whole of a call on this connection, so that a call never waits for another
    // connection's line.
    std::mutex use;
    std::unique_ptr<Transport> transport; // empty once closed
    Protocol protocol = Protocol::Quilink;
    int32_t speed = 9600;
    int32_t timeoutMs = 1000;
    int32_t fourth = 0;
    int32_t parity = 0;
    uint16_t txId = 0;
    Clock::time_point lastTraffic{};
};

// A gateway keeps one connection per line open, each used by its own thread.
constexpr int32_t kMaxConnections = 16;
// Guards the table only, never a connection's calls: it is held for a look-up and never while
// waiting for a line or for a connection's own lock.
std::mutex g_tableLock;
std::array<std::shared_ptr<Connection>, kMaxConnections> g_connections;

std::shared_ptr<Connection> Lookup(int32_t handle) {
    if (handle < 1 || handle > kMaxConnections) {
        return nullptr;
    }
    const std::lock_guard<std::mutex> table(g_tableLock);
    return g_connections[static_cast<size_t>(handle - 1)];
}

// The connection of a handle for the length of one call: kept alive and locked, so that a _Done
// from another thread waits for the call instead of closing the line under it.
class Use {
  public:
    explicit Use(int32_t handle) : c_(Lookup(handle)) {
        if (!c_) {
            return;
        }
        lock_ = std::unique_lock<std::mutex>(c_->use);
        if (!c_->transport) {
            lock_.unlock();
            c_.reset();
        }
    }
    Connection* get() const { return c_.get(); }

  private:
    std::shared_ptr<Connection> c_;
    std::unique_lock<std::mutex> lock_; // released before c_
};

int32_t Register(std::unique_ptr<Connection> c, int32_t* handle) {
    const std::lock_guard<std::mutex> table(g_tableLock);
    for (int32_t i = 0; i < kMaxConnections; ++i) {
        if (!g_connections[static_cast<size_t>(i)]) {
            g_connections[static_cast<size_t>(i)] = std::move(c);
            *handle = i + 1;
            return Ok;
        }
    }
    return TooManyConnections;
}

int32_t OpenSerialConnection(const std::string& device, Protocol protocol, int32_t* handle) {
    auto c = std::make_unique<Connection>();
    c->protocol = protocol;
    if (const int32_t rc = OpenSerial(device, &c->transport); rc != Ok) {
        return rc;
    }
    return Register(std::move(c), handle);
}

int32_t ModuleStatusCode(uint8_t status) {
    return status <= 6 ? ModuleStatusOther + status : ModuleStatusOther;
}

int32_t ExceptionCode(uint8_t exception) {
    return exception >= 1 && exception <= 4 ? ModbusException + exception : ModbusException;
}

int BitsPerCharacter(const Connection& c) {
    return qxproto::CharacterBits(c.protocol == Protocol::Modbus ? qxproto::ProtocolModbus
                                                                 : qxproto::ProtocolQuilink);
}

microseconds CharacterTimes(const Connection& c, int count) {
    return microseconds(1'000'000LL * BitsPerCharacter(c) * count / std::max(c.speed, 1));
}

// The gap inside a frame after which a partial frame counts as cut off. Wider than the wire
// allows, because a PC's serial driver and a pseudo-terminal deliver bytes in bursts.
microseconds ByteTimeout(const Connection& c) {
    return std::max<microseconds>(milliseconds(50), CharacterTimes(c, 10));
}

// The silence that must precede a request.
microseconds InterFrameSilence(const Connection& c) {
    if (c.protocol == Protocol::Modbus) {
        return microseconds(qxproto::modbus::InterFrameSilenceUs(c.speed));
    }
    return milliseconds(2);
}

// Every call has one time budget: the drain, the wait for a quiet line, the request and the reply
// all end by the same deadline.
Clock::time_point CallDeadline(const Connection& c) {
    return Clock::now() + milliseconds(c.timeoutMs);
}

// Drops stale input and waits until the line has been quiet for the inter-frame silence. A line
// that never falls silent within the budget gets no request: the call ends as one that heard only
// noise.
int32_t QuietLine(Connection& c, Clock::time_point deadline) {
    if (c.transport->Discard(deadline)) {
        c.lastTraffic = Clock::now();
    }
    if (c.transport->IsDatagram()) {
        return Ok;
    }
    const auto silence = InterFrameSilence(c);
    auto quietUntil = c.lastTraffic + silence;
    bool heard = false;
    std::array<uint8_t, 256> sink{};
    while (Clock::now() < quietUntil) {
        const auto until = std::min(quietUntil, deadline);
        size_t got = 0;
        const int32_t rc = c.transport->Receive(sink.data(), sink.size(), &got, until);
        if (rc == Ok) {
            heard = true;
            c.lastTraffic = Clock::now();
            quietUntil = c.lastTraffic + silence;
        } else if (rc != ReplyTimeout) {
            return rc;
        } else if (until == quietUntil) {
            break;
        } else {
            return heard ? ReplyMalformed : ReplyTimeout;
        }
    }
    return Ok;
}

int32_t SendFrame(Connection& c, std::span<const uint8_t> frame, Clock::time_point deadline) {
    const int32_t rc = c.transport->Send(frame.data(), frame.size(), deadline);
    c.lastTraffic = Clock::now();
    return rc;
}

// What a receiver that found no good frame reports: the weightiest reason it dropped bytes for.
int32_t DropCode(qxproto::DropReason reason) {
    switch (reason) {
    case qxproto::DropReason::None:
        return ReplyTimeout;
    case qxproto::DropReason::BadCheck:
        return ReplyChecksum;
    case qxproto::DropReason::BadLength:
        return ReplyTooLong;
    case qxproto::DropReason::Noise:
    case qxproto::DropReason::CutShort:
        break;
    }
    return ReplyMalformed;
}

// A reply on a serial line, found by the protocol's stream reader, which drops a byte and searches
// again after noise. Inside a frame, and after bytes that made no frame, a silence of the byte
// time-out ends the frame; once a damaged reply has fallen silent the call reports it rather than
// wait out its budget, since a module answers within 20 ms.
template <class Reader>
int32_t ReceiveSerial(Connection& c, Reader& reader, Clock::time_point deadline,
                      std::vector<uint8_t>* frame) {
    std::array<uint8_t, 256> chunk{};
    auto lastByte = Clock::now();
    for (;;) {
        if (auto f = reader.Next()) {
            *frame = std::move(*f);
            return Ok;
        }
        const bool damaged = reader.WorstDrop() != qxproto::DropReason::None;
        auto until = deadline;
        if (reader.Buffered() > 0 || damaged) {
            until = std::min(deadline, lastByte + ByteTimeout(c));
        }
        size_t got = 0;
        const int32_t rc = c.transport->Receive(chunk.data(), chunk.size(), &got, until);
        if (rc == Ok) {
            reader.Feed(std::span<const uint8_t>(chunk.data(), got));
            lastByte = c.lastTraffic = Clock::now();
            continue;
        }
        if (rc != ReplyTimeout) {
            return rc;
        }
        // The bytes in hand came before the deadline: a frame among them still counts.
        reader.Silence();
        if (auto f = reader.Next()) {
            *frame = std::move(*f);
            return Ok;
        }
        if (until == deadline || reader.WorstDrop() != qxproto::DropReason::None) {
            return DropCode(reader.WorstDrop());
        }
    }
}

// Quilink-2 over UDP: a datagram that is not the reply to the request in flight is dropped and waiting
// goes on. If nothing acceptable comes, a dropped datagram that carried our transaction id says more
// than "no answer".
int32_t ReceiveQuilinkUdp(Connection& c, Clock::time_point deadline, uint8_t address, qxproto::Reply* reply) {
    std::array<uint8_t, 64> datagram{};
    int32_t fault = ReplyTimeout;
    for (;;) {
        size_t got = 0;
        const int32_t rc = c.transport->Receive(datagram.data(), datagram.size(), &got, deadline);
        if (rc == ReplyTimeout) {
            return fault;
        }
        if (rc != Ok) {
            return rc;
        }
        const bool ours = got >= qxproto::quilink::TxIdSize && datagram[0] == (c.txId >> 8) &&
                          datagram[1] == (c.txId & 0xFF);
        if (!ours) {
            continue;
        }
        uint16_t txId = 0;
        qxproto::Reply r;
        const auto st = qxproto::quilink::DecodeUdpReply(
            std::span<const uint8_t>(datagram.data(), std::min(got, datagram.size())), txId, r);
        if (st != qxproto::DecodeStatus::Ok) {
            fault = st == qxproto::DecodeStatus::BadCheck ? ReplyChecksum : ReplyMalformed;
            continue;
        }
        if (r.address != address) {
            fault = ReplyWrongAddress;
            continue;
        }
        *reply = r;
        return Ok;
    }
}

qxproto::Request QuilinkRequest(const int32_t* cells) {
    qxproto::Request r;
    r.address = static_cast<uint8_t>(cells[0]);
    r.command = static_cast<uint8_t>(cells[1]);
    r.parameter = static_cast<uint8_t>(cells[2]);
    for (size_t i = 0; i < r.data.size(); ++i) {
        r.data[i] = static_cast<uint8_t>(cells[3 + i]);
    }
    return r;
}

int32_t ExchangeQuilink(Connection& c, const qxproto::Request& request, Clock::time_point deadline,
                        qxproto::Reply* reply) {
    if (const int32_t rc = QuietLine(c, deadline); rc != Ok) {
        return rc;
    }
    int32_t rc;
    if (c.transport->IsDatagram()) {
        ++c.txId;
        rc = SendFrame(c, qxproto::quilink::EncodeUdpRequest(c.txId, request), deadline);
    } else {
        rc = SendFrame(c, qxproto::quilink::EncodeRequest(request), deadline);
    }
    if (rc != Ok) {
        return rc;
    }
    if (c.transport->IsDatagram()) {
        return ReceiveQuilinkUdp(c, deadline, request.address, reply);
    }
    qxproto::QuilinkStreamReader reader(qxproto::Direction::Reply);
    std::vector<uint8_t> frame;
    if (const int32_t r = ReceiveSerial(c, reader, deadline, &frame); r != Ok) {
        return r;
    }
    if (qxproto::quilink::DecodeReply(frame, *reply) != qxproto::DecodeStatus::Ok) {
        return ReplyMalformed;
    }
    return reply->address == request.address ? Ok : ReplyWrongAddress;
}

int32_t Fail(int32_t code, int32_t* status) {
    *status = code;
    return code;
}

} // namespace

int32_t Version(int32_t* version) {
    if (version == nullptr) {
        return InvalidArgument;
    }
    *version = kLibraryVersion;
    return Ok;
}

int32_t InitCom(int32_t* handle, int32_t comPort, bool modbus) {
    if (handle == nullptr) {
        return InvalidArgument;
    }
    *handle = 0;
    const auto device = ComDevice(comPort);
    if (!device) {
        return ComNumberInvalid;
    }
    return OpenSerialConnection(*device, modbus ? Protocol::Modbus : Protocol::Quilink, handle);
}

int32_t InitUsbConverter(int32_t* handle) {
    if (handle == nullptr) {
        return InvalidArgument;
    }
    *handle = 0;
    const auto device = UsbConverterDevice();
    if (!device) {
        return UsbConverterNotFound;
    }
    return OpenSerialConnection(*device, Protocol::Quilink, handle);
}

int32_t InitLan(int32_t* handle, const KdrvBlock* block) {
    if (handle == nullptr || block == nullptr) {
        return InvalidArgument;
    }
    *handle = 0;
    if (block->cells[3] != 4) {
        return IpVersionUnsupported;
    }
    if (block->cells[2] < 1 || block->cells[2] > 65535) {
        return UdpTimeoutInvalid;
    }
    auto c = std::make_unique<Connection>();
    if (const int32_t rc = OpenUdp(block->ipText, block->cells[1], &c->transport); rc != Ok) {
        return rc;
    }
    c->timeoutMs = block->cells[2];
    return Register(std::move(c), handle);
}

int32_t InitCard(int32_t* handle, Code notFound) {
    if (handle != nullptr) {
        *handle = 0;
    }
    return notFound;
}

int32_t SetConfig(int32_t handle, int32_t speed, int32_t timeoutMs, int32_t fourth, int32_t parity) {
    const Use use(handle);
    Connection* c = use.get();
    if (c == nullptr) {
        return NotInitialised;
    }
    if (c->transport->IsDatagram()) {
        // The converter's serial side is set up on the converter itself; the UDP time-out comes from
        // the _Init block.
        c->speed = speed;
        c->fourth = fourth;
        return Ok;
    }
    if (timeoutMs < 1 || timeoutMs > 65535) {
        return TimeoutInvalid;
    }
    if (parity < 0 || parity > 2) {
        return ParityInvalid;
    }
    const auto p = static_cast<Parity>(parity);
    const int stopBits = c->protocol == Protocol::Modbus && p == Parity::None ? 2 : 1;
    if (const int32_t rc = c->transport->Configure(speed, p, stopBits); rc != Ok) {
        return rc;
    }
    c->speed = speed;
    c->timeoutMs = timeoutMs;
    c->fourth = fourth;
    c->parity = parity;
    return Ok;
}

int32_t GetConfig(int32_t handle, int32_t* speed, int32_t* timeoutMs, int32_t* fourth, int32_t* parity) {
    const Use use(handle);
    const Connection* c = use.get();
    if (c == nullptr) {
        return NotInitialised;
    }
    if (speed == nullptr || timeoutMs == nullptr || fourth == nullptr) {
        return InvalidArgument;
    }
    *speed = c->speed;
    *timeoutMs = c->timeoutMs;
    *fourth = c->fourth;
    if (parity != nullptr) {
        *parity = c->parity;
    }
    return Ok;
}

int32_t SendQuilink(int32_t handle, const int32_t* request, int32_t* reply, int32_t* firstByte,
                    int32_t* status) {
    if (status == nullptr) {
        return InvalidArgument;
    }
    const Use use(handle);
    Connection* c = use.get();
    if (c == nullptr || c->protocol != Protocol::Quilink) {
        return Fail(NotInitialised, status);
    }
    if (request == nullptr || reply == nullptr || firstByte == nullptr) {
        return Fail(InvalidArgument, status);
    }
    *firstByte = 0;
    const auto deadline = CallDeadline(*c);
    qxproto::Reply r;
    const qxproto::Request req = QuilinkRequest(request);
    if (const int32_t rc = ExchangeQuilink(*c, req, deadline, &r); rc != Ok) {
        return Fail(rc, status);
    }
    if (r.status != 0) {
        return Fail(ModuleStatusCode(r.status), status);
    }
    *firstByte = r.data[0];
    for (size_t i = 1; i < r.data.size(); ++i) {
        reply[i - 1] = r.data[i];
    }
    *status = Ok;
    return Ok;
}

int32_t SendModbus(int32_t handle, const int32_t* request, int32_t requestCells, int32_t* reply,
                   int32_t* count, int32_t* status) {
    namespace mb = qxproto::modbus;
    if (status == nullptr) {
        return InvalidArgument;
    }
    const Use use(handle);
    Connection* c = use.get();
    if (c == nullptr || c->protocol != Protocol::Modbus) {
        return Fail(NotInitialised, status);
    }
    if (request == nullptr || reply == nullptr || count == nullptr) {
        return Fail(InvalidArgument, status);
    }
    *count = 0;
    if (requestCells != KDRV_MODBUS_REQUEST_CELLS) {
        return Fail(RequestInvalid, status);
    }
    // The cells are the frame up to its CRC; the module judges their content.
    std::array<uint8_t, KDRV_MODBUS_REQUEST_CELLS + 2> out{};
    for (size_t i = 0; i < KDRV_MODBUS_REQUEST_CELLS; ++i) {
        out[i] = static_cast<uint8_t>(request[i]);
    }
    const uint16_t crc =
        qxproto::Crc16Modbus(std::span<const uint8_t>(out.data(), KDRV_MODBUS_REQUEST_CELLS));
    out[KDRV_MODBUS_REQUEST_CELLS] = static_cast<uint8_t>(crc & 0xFF);
    out[KDRV_MODBUS_REQUEST_CELLS + 1] = static_cast<uint8_t>(crc >> 8);

    const auto deadline = CallDeadline(*c);
    if (const int32_t rc = QuietLine(*c, deadline); rc != Ok) {
        return Fail(rc, status);
    }
    if (const int32_t rc = SendFrame(*c, out, deadline); rc != Ok) {
        return Fail(rc, status);
    }
    qxproto::ModbusStreamReader reader(qxproto::Direction::Reply);
    std::vector<uint8_t> frame;
    if (const int32_t rc = ReceiveSerial(*c, reader, deadline, &frame); rc != Ok) {
        return Fail(rc, status);
    }
    const size_t size = frame.size();
    if (frame[0] != out[0]) {
        return Fail(ReplyWrongAddress, status);
    }
    mb::ReplyFrame r;
    uint8_t exception = 0;
    const auto st = mb::DecodeReply(std::span<const uint8_t>(frame.data(), size), r, exception);
    if (st == qxproto::DecodeStatus::Exception) {
        return Fail(ExceptionCode(exception), status);
    }
    if (st != qxproto::DecodeStatus::Ok) {
        return Fail(ReplyMalformed, status);
    }
    if (r.status != 0) {
        return Fail(ModuleStatusCode(r.status), status);
    }
    // The reader hands out at most 256 bytes, well inside the caller's 1024 cells.
    for (size_t i = 0; i < size; ++i) {
        reply[i] = frame[i];
    }
    *count = static_cast<int32_t>(size);
    *status = Ok;
    return Ok;
}

int32_t Done(int32_t* handle) {
    if (handle == nullptr) {
        return InvalidArgument;
    }
    const std::shared_ptr<Connection> c = Lookup(*handle);
    if (!c) {
        return NotInitialised;
    }
    {
        // Waits for a call in progress on it; the line is closed before its slot can be reused.
        const std::lock_guard<std::mutex> lock(c->use);
        if (!c->transport) {
            return NotInitialised; // another thread closed it meanwhile
        }
        c->transport.reset();
    }
    {
        const std::lock_guard<std::mutex> table(g_tableLock);
        std::shared_ptr<Connection>& slot = g_connections[static_cast<size_t>(*handle - 1)];
        if (slot == c) {
            slot.reset();
        }
    }
    *handle = 0;
    return Ok;
}

int32_t Error(int32_t code, int32_t* text) {
    if (text == nullptr) {
        return InvalidArgument;
    }
    WriteCodeText(code, text);
    return Ok;
}

} // namespace kdrv
