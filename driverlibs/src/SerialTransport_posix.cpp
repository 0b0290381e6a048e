#include "Codes.h"
#include "PollWait_posix.h"
#include "Transport.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace kdrv {

namespace {

bool SpeedConstant(int32_t speed, speed_t* out) {
    struct Pair {
        int32_t bd;
        speed_t constant;
    };
    static constexpr Pair kSpeeds[] = {
        {300, B300},     {600, B600},       {1200, B1200},     {2400, B2400},
        {4800, B4800},   {9600, B9600},     {19200, B19200},   {38400, B38400},
        {57600, B57600}, {115200, B115200}, {230400, B230400},
    };
    for (const Pair& p : kSpeeds) {
        if (p.bd == speed) {
            *out = p.constant;
            return true;
        }
    }
    return false;
}

// Enough for what a line can queue between two requests; a line that fills it again at once is not
// quiet, and the engine's wait for silence deals with it.
constexpr size_t kDiscardLimit = 4096;

class SerialTransport final : public Transport {
  public:
    explicit SerialTransport(int fd) : fd_(fd) {}
    ~SerialTransport() override {
        // Unsent output would hold close() until it drains, on some drivers for many seconds.
        tcflush(fd_, TCIOFLUSH);
        // The exclusive mode stays with the terminal while anyone else holds it open (a
        // pseudo-terminal's peer): release it, so that the next opener is not refused.
        ioctl(fd_, TIOCNXCL);
        close(fd_);
    }

    bool IsDatagram() const override { return false; }

    int32_t Configure(int32_t speed, Parity parity, int stopBits) override {
        speed_t constant;
        if (!SpeedConstant(speed, &constant)) {
            return SpeedUnsupported;
        }
        termios tio{};
        if (tcgetattr(fd_, &tio) != 0) {
            return PortSetupFailed;
        }
        cfmakeraw(&tio);
        tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
        tio.c_cflag |= CS8 | CREAD | CLOCAL | (stopBits == 2 ? CSTOPB : 0);
        if (parity != Parity::None) {
            tio.c_cflag |= PARENB | (parity == Parity::Odd ? PARODD : 0);
        }
        tio.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        if (cfsetispeed(&tio, constant) != 0 || cfsetospeed(&tio, constant) != 0) {
            return PortSetupFailed;
        }
        if (tcsetattr(fd_, TCSANOW, &tio) == 0) {
            return Ok;
        }
        // A pseudo-terminal has no wire and refuses parity; the simulator's line still works without it.
        if (errno == EINVAL && (tio.c_cflag & PARENB) && IsPseudoTerminal()) {
            tio.c_cflag &= ~(PARENB | PARODD);
            if (tcsetattr(fd_, TCSANOW, &tio) == 0) {
                return Ok;
            }
        }
        return PortSetupFailed;
    }

    bool Discard(Clock::time_point deadline) override {
        int queued = 0;
        bool dropped = ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0;
        tcflush(fd_, TCIFLUSH);
        // A pseudo-terminal may hold bytes that tcflush did not reach; read them away.
        uint8_t sink[256];
        for (size_t total = 0; total < kDiscardLimit && Clock::now() < deadline;) {
            const ssize_t n = read(fd_, sink, sizeof sink);
            if (n <= 0) {
                break;
            }
            dropped = true;
            total += static_cast<size_t>(n);
        }
        return dropped;
    }

    int32_t Send(const uint8_t* data, size_t size, Clock::time_point deadline) override {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = write(fd_, data + done, size - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EAGAIN) {
                return PortWriteFailed;
            }
            if (WaitUntil(fd_, POLLOUT, deadline) != WaitResult::Ready) {
                return PortWriteFailed;
            }
        }
        // tcdrain could wait without end for a stuck line; watch the output queue instead.
        for (;;) {
            int queued = 0;
            if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) {
                return Ok;
            }
            if (Clock::now() >= deadline) {
                return ReplyTimeout;
            }
            usleep(static_cast<useconds_t>(std::min(MillisecondsLeft(deadline), 1) * 1000));
        }
    }

    int32_t Receive(uint8_t* buffer, size_t max, size_t* got, Clock::time_point deadline) override {
        *got = 0;
        for (;;) {
            switch (WaitUntil(fd_, POLLIN, deadline)) {
            case WaitResult::Timeout:
                return ReplyTimeout;
            case WaitResult::Failed:
                return PortReadFailed;
            case WaitResult::Ready:
                break;
            }
            const ssize_t n = read(fd_, buffer, max);
            if (n > 0) {
                *got = static_cast<size_t>(n);
                return Ok;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            }
            // A hung-up line (the peer of a pseudo-terminal closed) reads 0 or EIO at once: wait the
            // rest of the time-out instead of spinning, then report silence.
            usleep(static_cast<useconds_t>(std::min(MillisecondsLeft(deadline), 5) * 1000));
        }
    }

  private:
    bool IsPseudoTerminal() const {
        struct stat st {};
        // Unix98 pseudo-terminal slaves have the major numbers 136 to 143.
        return fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
               major(st.st_rdev) <= 143;
    }

    int fd_;
};

} // namespace

int32_t OpenSerial(const std::string& device, std::unique_ptr<Transport>* out) {
    if (access(device.c_str(), F_OK) != 0) {
        return PortNotFound;
    }
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // The exclusive mode of another opener refuses this one.
        return errno == EBUSY ? PortBusy : PortOpenFailed;
    }
    if (!isatty(fd)) {
        close(fd);
        return PortOpenFailed;
    }
    // One program per line: frames of two would interleave on the wire. The advisory lock holds
    // for every opener that asks, root included; the exclusive mode also keeps out a program that
    // does not ask, unless it runs as root.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? PortBusy : PortOpenFailed;
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        close(fd);
        return PortOpenFailed;
    }
    auto t = std::make_unique<SerialTransport>(fd);
    if (const int32_t rc = t->Configure(9600, Parity::None, 1); rc != Ok) {
        return rc;
    }
    *out = std::move(t);
    return Ok;
}

} // namespace kdrv
