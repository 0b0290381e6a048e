#include "Codes.h"
#include "Transport.h"

#include <windows.h>

#include <algorithm>

namespace kdrv {

namespace {

bool SpeedSupported(int32_t speed) {
    static constexpr int32_t kSpeeds[] = {300,   600,   1200,  2400,   4800,  9600,
                                          19200, 38400, 57600, 115200, 230400};
    return std::find(std::begin(kSpeeds), std::end(kSpeeds), speed) != std::end(kSpeeds);
}

// Milliseconds left until deadline, rounded up, at least 0 and never MAXDWORD (which means "no wait"
// or "forever" to the time-out fields).
DWORD MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, MAXDWORD - 1));
}

// Enough for what a line can queue between two requests; a line that fills it again at once is not
// quiet, and the engine's wait for silence deals with it.
constexpr size_t kDiscardLimit = 4096;

class SerialTransport final : public Transport {
  public:
    explicit SerialTransport(HANDLE h) : h_(h) {}
    ~SerialTransport() override {
        // Unsent output would hold the close until it drains.
        PurgeComm(h_, PURGE_TXABORT | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_RXCLEAR);
        CloseHandle(h_);
    }

    bool IsDatagram() const override { return false; }

    int32_t Configure(int32_t speed, Parity parity, int stopBits) override {
        if (!SpeedSupported(speed)) {
            return SpeedUnsupported;
        }
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb)) {
            return PortSetupFailed;
        }
        dcb.BaudRate = static_cast<DWORD>(speed);
        dcb.ByteSize = 8;
        dcb.fBinary = TRUE;
        dcb.fParity = parity != Parity::None;
        dcb.Parity = parity == Parity::Even ? EVENPARITY : parity == Parity::Odd ? ODDPARITY : NOPARITY;
        dcb.StopBits = stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        // A raw line: no handshake, no character translation, no stop on a line error.
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fErrorChar = FALSE;
        dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        return SetCommState(h_, &dcb) ? Ok : PortSetupFailed;
    }

    bool Discard(Clock::time_point deadline) override {
        bool dropped = Queued().cbInQue > 0;
        PurgeComm(h_, PURGE_RXABORT | PURGE_RXCLEAR);
        // Whatever the driver still held past the purge is read away without waiting.
        if (!SetTimeouts(MAXDWORD, 0, 0)) {
            return dropped;
        }
        uint8_t sink[256];
        for (size_t total = 0; total < kDiscardLimit && Clock::now() < deadline;) {
            DWORD n = 0;
            if (!ReadFile(h_, sink, sizeof sink, &n, nullptr) || n == 0) {
                break;
            }
            dropped = true;
            total += n;
        }
        return dropped;
    }

    int32_t Send(const uint8_t* data, size_t size, Clock::time_point deadline) override {
        size_t done = 0;
        while (done < size) {
            const DWORD wait = MsLeft(deadline);
            if (wait == 0 || !SetTimeouts(0, 0, wait, wait)) {
                return PortWriteFailed;
            }
            DWORD n = 0;
            if (!WriteFile(h_, data + done, static_cast<DWORD>(size - done), &n, nullptr)) {
                return PortWriteFailed;
            }
            done += n;
        }
        // FlushFileBuffers could wait without end for a stuck line; watch the output queue instead.
        while (Queued().cbOutQue > 0) {
            if (Clock::now() >= deadline) {
                return ReplyTimeout;
            }
            Sleep(1);
        }
        return Ok;
    }

    int32_t Receive(uint8_t* buffer, size_t max, size_t* got, Clock::time_point deadline) override {
        *got = 0;
        // Reads that return at once with what is there, repeated until the deadline: the time-out
        // combination that waits for the first byte is not honoured by every COM driver.
        if (!SetTimeouts(MAXDWORD, 0, 0)) {
            return PortReadFailed;
        }
        for (;;) {
            if (Clock::now() >= deadline) {
                return ReplyTimeout;
            }
            DWORD n = 0;
            if (!ReadFile(h_, buffer, static_cast<DWORD>(std::min<size_t>(max, MAXDWORD)), &n, nullptr)) {
                return PortReadFailed;
            }
            if (n > 0) {
                *got = n;
                return Ok;
            }
            Sleep(1);
        }
    }

  private:
    COMSTAT Queued() const {
        DWORD errors = 0;
        COMSTAT stat{};
        ClearCommError(h_, &errors, &stat);
        return stat;
    }

    bool SetTimeouts(DWORD interval, DWORD multiplier, DWORD constant, DWORD writeConstant = 0) {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = interval;
        t.ReadTotalTimeoutMultiplier = multiplier;
        t.ReadTotalTimeoutConstant = constant;
        t.WriteTotalTimeoutMultiplier = 0;
        t.WriteTotalTimeoutConstant = writeConstant;
        return SetCommTimeouts(h_, &t) != 0;
    }

    HANDLE h_;
};

} // namespace

int32_t OpenSerial(const std::string& device, std::unique_ptr<Transport>* out) {
    // Share mode 0: the port is this connection's alone; another opener gets a refusal.
    const HANDLE h =
        CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return PortNotFound;
        }
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? PortBusy : PortOpenFailed;
    }
    // Only a communications device has a comm state; a plain file or a pipe is refused.
    DCB probe{};
    probe.DCBlength = sizeof probe;
    if (GetFileType(h) != FILE_TYPE_CHAR || !GetCommState(h, &probe)) {
        CloseHandle(h);
        return PortOpenFailed;
    }
    auto t = std::make_unique<SerialTransport>(h);
    if (const int32_t rc = t->Configure(9600, Parity::None, 1); rc != Ok) {
        return rc;
    }
    *out = std::move(t);
    return Ok;
}

} // namespace kdrv
