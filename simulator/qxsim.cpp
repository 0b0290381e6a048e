// qxsim: a virtual QX-714xC module answering over UDP (as the LAN converter would) and over a
// pseudo-terminal (as on its serial line). See Usage() and docs/protocol.md.
#include "model/ModuleModel.h"
#include "model/Responder.h"
#include "model/SerialLine.h"

#include "qxproto/ModbusRtu.h"
#include "qxproto/StreamReader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace qxproto;
using namespace qxsim;

namespace {

const char* const UsageText =
    R"(Usage: qxsim [options]
A virtual QX-714xC I/O module. It answers Quilink-2 requests in UDP datagrams (as the LAN converter
NX-1410 forwards them) and Quilink-2 or Modbus RTU frames on a pseudo-terminal, as its protocol in
force says. Wire formats: docs/protocol.md.

Options:
  --model NAME        QX-7140C, QX-7145C or QX-7146C (default QX-7146C)
  --module-version V  the four-character version it reports (default per model)
  --address N         bus address in force at start (default 1)
  --protocol P        quilink or modbus at start (default quilink)
  --speed CODE        speed code 0..8 at start (default 4 = 9600 Bd)
  --parity CODE       parity code 0 even, 1 odd, 2 none (default 0)
  --bind ADDR         address of the UDP listener (default 127.0.0.1; ::1 for IPv6)
  --udp-port N        UDP port (default 5000; 0 picks a free one)
  --no-udp            no UDP listener
  --no-pty            no pseudo-terminal
  --pty-link PATH     also make PATH a symbolic link to the pseudo-terminal
  --inputs V          raw inputs fixed at V (stops the walking pattern)
  --wire-time         delay each pseudo-terminal reply by the time that the request and the reply
                      take on a wire at the line's speed
  --freeze            stop the walking pattern (raw inputs 0 unless --inputs)
  --help              this text

On start it prints one line per listener ("udp 127.0.0.1:5000", "pty /dev/pts/7") and then
"ready". The pseudo-terminal carries frames only while the speed (and, under Modbus RTU, the
parity) that the client set on it match the settings in force; other frames are line noise to the
module. Unless frozen, the raw inputs show a single bit that moves on every 500 ms.
Lines on standard input (each answered with "ok" or "error ..."):
  inputs V            raw inputs fixed at V (stops the walking pattern)
  walk                restart the walking pattern
  status V            set bits V in the status register
  quit                end
Numbers may be decimal or 0x-hexadecimal. SIGINT or SIGTERM ends it.
)";

int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char c = 's';
    [[maybe_unused]] auto n = write(signalPipe[1], &c, 1);
}

bool ParseNumber(std::string_view text, unsigned long max, unsigned long& out) {
    std::string s(text);
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

[[noreturn]] void Fail(const std::string& msg) {
    std::fprintf(stderr, "qxsim: %s\n", msg.c_str());
    std::exit(2);
}

struct Options {
    Model model = Model::QX7146C;
    std::string version;
    CommSettings settings;
    std::string bind = "127.0.0.1";
    unsigned long udpPort = 5000;
    bool udp = true;
    bool pty = true;
    std::string ptyLink;
    bool freeze = false;
    uint32_t inputs = 0;
    bool wireTime = false;
};

Options ParseArgs(int argc, char** argv) {
    Options o;
    auto value = [&](int& i) -> std::string_view {
        if (i + 1 >= argc)
            Fail(std::string("missing value for ") + argv[i]);
        return argv[++i];
    };
    auto number = [&](int& i, unsigned long max) {
        const char* name = argv[i];
        unsigned long v = 0;
        if (!ParseNumber(value(i), max, v))
            Fail(std::string("bad value for ") + name);
        return v;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--help") {
            std::fputs(UsageText, stdout);
            std::exit(0);
        } else if (a == "--model") {
            auto m = ModelFromName(value(i));
            if (!m)
                Fail("unknown model");
            o.model = *m;
        } else if (a == "--module-version") {
            o.version = std::string(value(i));
            if (o.version.size() != 4)
                Fail("the version has four characters");
        } else if (a == "--address") {
            o.settings.address = static_cast<uint8_t>(number(i, 255));
        } else if (a == "--protocol") {
            auto p = value(i);
            if (p == "quilink")
                o.settings.protocol = ProtocolQuilink;
            else if (p == "modbus")
                o.settings.protocol = ProtocolModbus;
            else
                Fail("protocol is quilink or modbus");
        } else if (a == "--speed") {
            o.settings.speedCode = static_cast<uint8_t>(number(i, 8));
        } else if (a == "--parity") {
            o.settings.parity = static_cast<uint8_t>(number(i, 2));
        } else if (a == "--bind") {
            o.bind = std::string(value(i));
        } else if (a == "--udp-port") {
            o.udpPort = number(i, 65535);
        } else if (a == "--no-udp") {
            o.udp = false;
        } else if (a == "--no-pty") {
            o.pty = false;
        } else if (a == "--pty-link") {
            o.ptyLink = std::string(value(i));
        } else if (a == "--inputs") {
            o.inputs = static_cast<uint32_t>(number(i, 0xFFFFFFFFul));
            o.freeze = true;
        } else if (a == "--wire-time") {
            o.wireTime = true;
        } else if (a == "--freeze") {
            o.freeze = true;
        } else {
            Fail("unknown option " + std::string(a) + " (see --help)");
        }
    }
    if (o.version.empty())
        o.version = std::string(ModelDefaultVersion(o.model));
    return o;
}

// Returns the bound socket and prints its listener line.
int OpenUdp(const Options& o) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, o.bind.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(o.udpPort));
        len = sizeof(sockaddr_in);
    } else if (inet_pton(AF_INET6, o.bind.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(o.udpPort));
        len = sizeof(sockaddr_in6);
    } else {
        Fail("--bind takes a numeric IPv4 or IPv6 address");
    }
    int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        Fail("cannot bind UDP " + o.bind + ": " + std::strerror(errno));
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET)
        std::printf("udp %s:%u\n", o.bind.c_str(), ntohs(v4->sin_port));
    else
        std::printf("udp [%s]:%u\n", o.bind.c_str(), ntohs(v6->sin6_port));
    return fd;
}

struct Pty {
    int master = -1;
    int slave = -1; // kept open so that the line survives clients closing it
    std::string path;
    std::string link;
    bool keepsParity = false; // the terminal holds the parity enable bit that a client sets
};

Pty OpenPty(const Options& o) {
    Pty p;
    p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.master < 0 || grantpt(p.master) != 0 || unlockpt(p.master) != 0)
        Fail(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    const char* name = ptsname(p.master);
    if (!name)
        Fail("no pseudo-terminal name");
    p.path = name;
    p.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.slave < 0)
        Fail("cannot open " + p.path);
    termios t{};
    tcgetattr(p.slave, &t);
    cfmakeraw(&t);
    termios probe = t;
    probe.c_cflag |= PARENB;
    tcsetattr(p.slave, TCSANOW, &probe);
    tcgetattr(p.slave, &probe);
    p.keepsParity = (probe.c_cflag & PARENB) != 0;
    tcsetattr(p.slave, TCSANOW, &t);
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    if (!o.ptyLink.empty()) {
        struct stat st {};
        if (lstat(o.ptyLink.c_str(), &st) == 0) {
            // Replace only an old link of ours, never a file somebody else keeps there.
            if (!S_ISLNK(st.st_mode))
                Fail(o.ptyLink + " exists and is not a symbolic link");
            unlink(o.ptyLink.c_str());
        }
        if (symlink(p.path.c_str(), o.ptyLink.c_str()) != 0)
            Fail("cannot link " + o.ptyLink + ": " + std::strerror(errno));
        p.link = o.ptyLink;
    }
    std::printf("pty %s\n", p.path.c_str());
    return p;
}

void RemoveLink(const Pty& p) {
    if (p.link.empty())
        return;
    char target[4096];
    ssize_t n = readlink(p.link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == p.path)
        unlink(p.link.c_str());
}

void WriteAll(int fd, const Bytes& b) {
    std::size_t done = 0;
    int waits = 0;
    while (done < b.size()) {
        ssize_t n = write(fd, b.data() + done, b.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR) && waits++ < 100) {
            pollfd pf{fd, POLLOUT, 0};
            poll(&pf, 1, 10);
        } else {
            return; // nobody reads the line: the reply is lost, as on a real wire
        }
    }
}

// The line as the client's driver set it. On Linux the master reports the terminal's settings.
LineFlags LineOf(const Pty& p) {
    LineFlags line;
    termios t{};
    if (tcgetattr(p.master, &t) != 0)
        return line;
    const speed_t speed = cfgetospeed(&t);
    static constexpr std::pair<speed_t, int> kSpeeds[] = {
        {B600, 600},     {B1200, 1200},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},
        {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200},
    };
    for (const auto& [constant, baud] : kSpeeds)
        if (speed == constant)
            line.baud = baud;
    line.parityEnabled = (t.c_cflag & PARENB) != 0;
    line.parityOdd = (t.c_cflag & PARODD) != 0;
    line.twoStopBits = (t.c_cflag & CSTOPB) != 0;
    return line;
}

// How long the line must stay silent before a partial frame is given up, in milliseconds.
int SilenceMs(const CommSettings& s) {
    int baud = SpeedCodeBaud[s.speedCode < SpeedCodeBaud.size() ? s.speedCode : 4];
    if (s.protocol == ProtocolModbus)
        return static_cast<int>((modbus::InterFrameSilenceUs(baud) + 999) / 1000);
    return std::max(2, 10 * 10 * 1000 / baud + 1);
}

std::string HandleCommandLine(std::string_view line, ModuleModel& model, bool& quit) {
    auto sp = line.find(' ');
    std::string_view cmd = line.substr(0, sp);
    std::string_view arg = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    unsigned long v = 0;
    if (cmd == "quit") {
        quit = true;
        return "ok";
    }
    if (cmd == "walk") {
        model.ResumeWalking(Clock::now());
        return "ok";
    }
    if (cmd == "inputs" || cmd == "status") {
        if (!ParseNumber(arg, 0xFFFFFFFFul, v))
            return "error bad number";
        if (cmd == "inputs")
            model.SetRawInputs(static_cast<uint32_t>(v));
        else
            model.SetStatusBits(static_cast<uint32_t>(v));
        return "ok";
    }
    return "error unknown command";
}

} // namespace

int main(int argc, char** argv) {
    Options opt = ParseArgs(argc, argv);
    ModuleModel model(opt.model, opt.version, opt.settings, Clock::now());
    if (opt.freeze)
        model.SetRawInputs(opt.inputs);

    if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        Fail("pipe");
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    int udp = opt.udp ? OpenUdp(opt) : -1;
    Pty pty;
    if (opt.pty)
        pty = OpenPty(opt);
    std::printf("ready\n");
    std::fflush(stdout);

    QuilinkStreamReader quilinkReader(Direction::Request);
    ModbusStreamReader modbusReader(Direction::Request);
    uint8_t lineProtocol = model.InForce().protocol;
    bool stdinOpen = true;
    std::string stdinLine;
    bool quit = false;

    while (!quit) {
        pollfd fds[4];
        int n = 0;
        int iSig = n;
        fds[n++] = {signalPipe[0], POLLIN, 0};
        int iIn = stdinOpen ? n : -1;
        if (stdinOpen)
            fds[n++] = {STDIN_FILENO, POLLIN, 0};
        int iUdp = udp >= 0 ? n : -1;
        if (udp >= 0)
            fds[n++] = {udp, POLLIN, 0};
        int iPty = pty.master >= 0 ? n : -1;
        if (pty.master >= 0)
            fds[n++] = {pty.master, POLLIN, 0};
        const bool partial = quilinkReader.Buffered() > 0 || modbusReader.Buffered() > 0;
        int r = poll(fds, static_cast<nfds_t>(n), partial ? SilenceMs(model.InForce()) : -1);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0) {
            // The line fell silent with bytes pending.
            quilinkReader.Silence();
            modbusReader.Silence();
        }
        if (fds[iSig].revents & POLLIN)
            break;
        if (iIn >= 0 && fds[iIn].revents & (POLLIN | POLLHUP)) {
            char buf[256];
            ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
            if (got <= 0) {
                stdinOpen = false;
            } else {
                stdinLine.append(buf, static_cast<std::size_t>(got));
                std::size_t nl;
                while ((nl = stdinLine.find('\n')) != std::string::npos) {
                    std::string line = stdinLine.substr(0, nl);
                    stdinLine.erase(0, nl + 1);
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    if (line.empty())
                        continue;
                    std::printf("%s\n", HandleCommandLine(line, model, quit).c_str());
                    std::fflush(stdout);
                }
            }
        }
        if (iUdp >= 0 && fds[iUdp].revents & POLLIN) {
            uint8_t buf[512];
            sockaddr_storage from{};
            socklen_t fromLen = sizeof from;
            ssize_t got = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (got > 0) {
                auto reply =
                    AnswerUdpDatagram(model, std::span(buf, static_cast<std::size_t>(got)), Clock::now());
                if (reply)
                    sendto(udp, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
            }
        }
        if (iPty >= 0 && fds[iPty].revents & POLLIN) {
            uint8_t buf[512];
            ssize_t got = read(pty.master, buf, sizeof buf);
            // Characters sent at another speed or parity reach the module as noise it cannot frame.
            if (got > 0 && !LineCarries(model.InForce(), LineOf(pty), pty.keepsParity))
                got = 0;
            if (got > 0) {
                auto bytes = std::span<const uint8_t>(buf, static_cast<std::size_t>(got));
                if (lineProtocol == ProtocolModbus)
                    modbusReader.Feed(bytes);
                else
                    quilinkReader.Feed(bytes);
            }
        }
        // Serve every whole frame on the line.
        for (;;) {
            std::optional<Bytes> frame =
                lineProtocol == ProtocolModbus ? modbusReader.Next() : quilinkReader.Next();
            if (!frame)
                break;
            auto reply = lineProtocol == ProtocolModbus ? AnswerModbusFrame(model, *frame, Clock::now())
                                                        : AnswerQuilinkFrame(model, *frame, Clock::now());
            if (reply && opt.wireTime) {
                // A pseudo-terminal delivers at once: spend the request's wire time and the reply's
                // here, so that the reply arrives when it would on a line at this speed.
                const int baud = LineOf(pty).baud;
                std::this_thread::sleep_for(WireTime(frame->size() + reply->size(), lineProtocol, baud));
            }
            if (reply) {
                // A reply the previous client never read must not reach the next one.
                tcflush(pty.slave, TCIFLUSH);
                WriteAll(pty.master, *reply);
            }
        }
        if (model.InForce().protocol != lineProtocol) {
            // Restarted into the other protocol: whatever was half read belongs to the old one.
            lineProtocol = model.InForce().protocol;
            quilinkReader = QuilinkStreamReader(Direction::Request);
            modbusReader = ModbusStreamReader(Direction::Request);
        }
    }

    RemoveLink(pty);
    if (udp >= 0)
        close(udp);
    if (pty.master >= 0) {
        close(pty.slave);
        close(pty.master);
    }
    return 0;
}
