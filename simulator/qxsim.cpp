// qxsim: a virtual QX-714xC module answering over UDP (as the LAN converter would) and over a
// pseudo-terminal (as on its serial line). See Usage() and docs/protocol.md.
#include "model/ModuleModel.h"
#include "model/Responder.h"
#include "model/SerialLine.h"

#include "qxproto/ModbusRtu.h"
#include "qxproto/StreamReader.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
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

// --help prints this text as it stands. The defaults it names repeat those in Options, so the two
// must change together.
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
  --speed BD          speed at start in Bd (600, 1200, 2400, 4800, 9600, 19200, 38400, 57600,
                      115200), or its code 0..8 (default 9600 = code 4)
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
  --version           the version of Trivex it belongs to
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

// Carries a signal into the poll loop: OnSignal writes to [1] and ServeOnce polls [0]. It is
// global because a signal handler receives no pointer to the Simulator.
int signalPipe[2] = {-1, -1};

// Calls write() alone, which is allowed in a signal handler where printf or cleanup is not. The
// pipe does not block; if it is full the byte is lost, which changes nothing, as one unread byte
// already ends the loop.
void OnSignal(int) {
    const char c = 's';
    [[maybe_unused]] auto n = write(signalPipe[1], &c, 1);
}

// Leaves out untouched on failure, so a caller keeps its earlier value. The sign is refused here
// because strtoul would accept "-1" and wrap it round to a huge number.
bool ParseNumber(std::string_view text, unsigned long max, unsigned long& out) {
    std::string s(text);
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    // strtoul reports overflow through errno and does not clear it on success, so a stale value
    // would reject a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long v = std::strtoul(s.c_str(), &end, 0);
    // end must have reached the terminator: "12x" stops at the x and is refused.
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

// Ends the process with status 2. std::exit does not unwind the stack, so a Simulator still under
// construction is not destroyed and the system closes its descriptors.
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

// A number as an operator types it (decimal or 0x-hexadecimal, unsigned) into target.
template <typename T>
std::function<void(const std::string&)> Number(const char* option, T& target, unsigned long max) {
    // target is held by reference, so it must outlive the parse, and its type must be able to hold
    // max, as the cast does not check. The ValidationError is a ParseError, which ParseArgs
    // catches.
    return [option, &target, max](const std::string& text) {
        unsigned long v = 0;
        if (!ParseNumber(text, max, v))
            throw CLI::ValidationError(std::string("bad value for ") + option + ": " + text + " (0 to " +
                                       std::to_string(max) + ")");
        target = static_cast<T>(v);
    };
}

Options ParseArgs(int argc, char** argv) {
    Options o;
    CLI::App app;
    // Removes CLI11's own help flag, which would otherwise clash with the --help defined next.
    app.set_help_flag();
    app.add_flag_callback("--help", [] {
        std::fputs(UsageText, stdout);
        std::exit(0);
    });
    app.add_flag_callback("--version", [] {
        std::printf("qxsim (Trivex) %s\n", TRIVEX_VERSION);
        std::exit(0);
    });
    app.add_option_function<std::string>("--model", [&](const std::string& name) {
        const auto m = ModelFromName(name);
        if (!m)
            throw CLI::ValidationError("unknown model");
        o.model = *m;
    });
    // CLI11 takes an empty string from a check as valid and any other as the error text.
    app.add_option("--module-version", o.version)->check([](const std::string& v) {
        return v.size() == 4 ? "" : "the version has four characters";
    });
    app.add_option_function<std::string>("--address", Number("--address", o.settings.address, 255));
    app.add_option_function<std::string>("--protocol", [&](const std::string& p) {
        if (p != "quilink" && p != "modbus")
            throw CLI::ValidationError("protocol is quilink or modbus");
        o.settings.protocol = p == "modbus" ? ProtocolModbus : ProtocolQuilink;
    });
    // In Bd as everywhere else; the code as the module's register holds it.
    app.add_option_function<std::string>("--speed", [&](const std::string& v) {
        unsigned long n = 0;
        if (!ParseNumber(v, 0xFFFFFFFFul, n))
            throw CLI::ValidationError("bad value for --speed: " + v);
        // Codes and speeds cannot be confused, as codes end at 8 and the slowest speed is 600:
        // both 4 and 9600 select code 4.
        for (std::size_t code = 0; code < SpeedCodeBaud.size(); ++code)
            if (n == code || n == static_cast<unsigned long>(SpeedCodeBaud[code])) {
                o.settings.speedCode = static_cast<uint8_t>(code);
                return;
            }
        throw CLI::ValidationError(
            "bad value for --speed: " + v +
            " (600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 Bd, or code 0 to 8)");
    });
    app.add_option_function<std::string>("--parity", Number("--parity", o.settings.parity, 2));
    app.add_option("--bind", o.bind);
    app.add_option_function<std::string>("--udp-port", Number("--udp-port", o.udpPort, 65535));
    app.add_flag_callback("--no-udp", [&] { o.udp = false; });
    app.add_flag_callback("--no-pty", [&] { o.pty = false; });
    app.add_option("--pty-link", o.ptyLink);
    app.add_option_function<std::string>("--inputs", [&](const std::string& v) {
        // Number() returns a setter, which is called at once. If it throws, freeze stays as it
        // was; otherwise the Simulator starts with the inputs fixed at this value.
        Number("--inputs", o.inputs, 0xFFFFFFFFul)(v);
        o.freeze = true;
    });
    app.add_flag("--wire-time", o.wireTime);
    app.add_flag("--freeze", o.freeze);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        Fail(std::string(e.what()) + " (see --help)");
    }
    // Filled in after the parse because the model is final only now: --model and --module-version
    // may come in either order.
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
    // Non-blocking, because the kernel may drop a datagram after poll has announced it, for
    // instance on a bad checksum; a blocking recvfrom would then stall the whole loop.
    int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
        Fail("cannot bind UDP " + o.bind + " port " + std::to_string(o.udpPort) + ": " +
             std::strerror(errno));
    // With port 0 the kernel chooses the port during bind, so the address is read back to print
    // the real number.
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET)
        std::printf("udp %s:%u\n", o.bind.c_str(), ntohs(v4->sin_port));
    else
        std::printf("udp [%s]:%u\n", o.bind.c_str(), ntohs(v6->sin6_port));
    return fd;
}

// Plain values without ownership: copying a Pty copies its descriptor numbers, and ~Simulator
// closes them. A master of -1 means that no terminal was opened, an empty link that no symbolic
// link was made.
struct Pty {
    int master = -1;
    int slave = -1; // kept open so that the line survives clients closing it
    std::string path;
    std::string link;
    bool keepsParity = false; // the terminal holds the parity enable bit that a client sets
};

Pty OpenPty(const Options& o) {
    Pty p;
    // O_NOCTTY keeps the terminal from becoming this process's controlling terminal, whose hangup
    // could then signal the simulator.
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
    // Frames are binary. Without raw mode the terminal would translate line ends and act on
    // control characters, and its echo would hand each reply back to the master as new input.
    cfmakeraw(&t);
    // A terminal may accept PARENB without storing it, and tcsetattr still reports success, so
    // only reading the flags back shows the truth. The plain raw settings in t are restored
    // afterwards.
    termios probe = t;
    probe.c_cflag |= PARENB;
    tcsetattr(p.slave, TCSANOW, &probe);
    tcgetattr(p.slave, &probe);
    p.keepsParity = (probe.c_cflag & PARENB) != 0;
    tcsetattr(p.slave, TCSANOW, &t);
    // The old flags are read first so that they survive. WriteAll counts on the non-blocking
    // master: a full terminal gives EAGAIN there instead of holding up the loop.
    fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
    if (!o.ptyLink.empty()) {
        struct stat st {};
        // lstat looks at the link itself. stat would follow it and report nothing for a link whose
        // terminal is gone, and symlink would then fail because the name is taken.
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

// Removes the link only while it still points to this terminal. A second simulator started with
// the same path has replaced it by then, and its link must stay.
void RemoveLink(const Pty& p) {
    if (p.link.empty())
        return;
    char target[4096];
    // readlink does not terminate the text, so the length n bounds the string.
    ssize_t n = readlink(p.link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == p.path)
        unlink(p.link.c_str());
}

// Writes in as many pieces as the terminal takes. At most 100 waits of up to 10 ms each, about a
// second for the whole reply, keep an unread line from blocking the other listener for good; the
// count does not start again after progress.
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
    // If the settings cannot be read or the speed is not in the table, baud stays 0. That matches
    // no speed of the module, so LineCarries treats the bytes as noise.
    LineFlags line;
    termios t{};
    if (tcgetattr(p.master, &t) != 0)
        return line;
    const speed_t speed = cfgetospeed(&t);
    // The B constants are codes and on Linux not the speeds themselves, so they need a table to
    // become numbers.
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
    // Rounded up to whole milliseconds, as poll takes no fraction and cutting off would end the
    // frame too soon: 1750 us gives (1750 + 999) / 1000 = 2 ms.
    if (s.protocol == ProtocolModbus)
        return static_cast<int>((modbus::InterFrameSilenceUs(baud) + 999) / 1000);
    // The time of 100 bits, plus one for the remainder that the division drops: 100000 / 9600 is
    // 10, so 11 ms. At 115200 Bd the sum is only 0 + 1, which max raises to 2.
    return std::max(2, 10 * 10 * 1000 / baud + 1);
}

std::string HandleCommandLine(std::string_view line, ModuleModel& model, bool& quit) {
    // Without a space sp is npos, so cmd is the whole line and arg is empty. ParseNumber refuses
    // an empty text, hence a bare "inputs" answers "error bad number".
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
        // inputs replaces the earlier value, while status adds to the register: 0x1 and then 0x2
        // leaves both bits set.
        if (cmd == "inputs")
            model.SetRawInputs(static_cast<uint32_t>(v));
        else
            model.SetStatusBits(static_cast<uint32_t>(v));
        return "ok";
    }
    return "error unknown command";
}

// The pseudo-terminal's framing follows the protocol in force.
class LineFramer {
  public:
    explicit LineFramer(uint8_t protocol) : protocol_(protocol) {}
    uint8_t Protocol() const { return protocol_; }
    // Restarted into the other protocol: whatever was half read belongs to the old one.
    void Follow(uint8_t protocol) {
        // ServeOnce calls this after each pass, so an unchanged protocol must leave the readers
        // alone, or a frame that arrives in pieces would lose its first part.
        if (protocol != protocol_)
            *this = LineFramer(protocol);
    }
    // While this is true ServeOnce waits with a time limit instead of without end, so that silence
    // on the line gets noticed.
    bool Partial() const { return quilink_.Buffered() > 0 || modbus_.Buffered() > 0; }
    void Silence() {
        quilink_.Silence();
        modbus_.Silence();
    }
    void Feed(std::span<const uint8_t> bytes) {
        if (protocol_ == ProtocolModbus)
            modbus_.Feed(bytes);
        else
            quilink_.Feed(bytes);
    }
    std::optional<Bytes> Next() { return protocol_ == ProtocolModbus ? modbus_.Next() : quilink_.Next(); }

  private:
    // Both readers exist all the time, but Feed fills only the one that protocol_ selects. The
    // other stays empty, which is why Partial and Silence can simply address both.
    uint8_t protocol_;
    QuilinkStreamReader quilink_{Direction::Request};
    ModbusStreamReader modbus_{Direction::Request};
};

// The module and its listeners, served from one poll loop until a signal or "quit".
class Simulator {
  public:
    // Opens everything before it prints "ready", so a script that waits for this word finds the
    // socket, the terminal and the link in place.
    explicit Simulator(const Options& opt)
        : opt_(opt), model_(opt.model, opt.version, opt.settings, Clock::now()),
          framer_(model_.InForce().protocol) {
        if (opt.freeze)
            model_.SetRawInputs(opt.inputs);
        // Must precede sigaction: a signal that arrived in between would make the handler write to
        // descriptor -1 and be lost.
        if (pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            Fail("pipe");
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        // Otherwise a closed reader of standard output would kill the process at the next flush,
        // without the destructor that removes the link.
        std::signal(SIGPIPE, SIG_IGN);
        udp_ = opt.udp ? OpenUdp(opt) : -1;
        if (opt.pty)
            pty_ = OpenPty(opt);
        std::printf("ready\n");
        // Standard output is fully buffered when it is a pipe, so without this a parent process
        // would wait in vain for "ready".
        std::fflush(stdout);
    }
    // The link goes first, while the terminal is still open. Once it is closed, its /dev/pts name
    // may pass to another simulator, and the comparison in RemoveLink would then match that one's
    // link.
    ~Simulator() {
        RemoveLink(pty_);
        if (udp_ >= 0)
            close(udp_);
        if (pty_.master >= 0) {
            close(pty_.slave);
            close(pty_.master);
        }
    }

    void Run() {
        while (!quit_ && ServeOnce()) {
        }
    }

  private:
    // One wait and what it brought; false when a signal or an error ends the simulator.
    bool ServeOnce() {
        pollfd fds[4];
        nfds_t n = 0;
        fds[n++] = {signalPipe[0], POLLIN, 0};
        // Stores the entry and keeps its address. A null pointer marks a source that is closed or
        // switched off; it takes no slot, and its handler is skipped below.
        pollfd* in = stdinOpen_ ? &(fds[n++] = {STDIN_FILENO, POLLIN, 0}) : nullptr;
        pollfd* udp = udp_ >= 0 ? &(fds[n++] = {udp_, POLLIN, 0}) : nullptr;
        pollfd* pty = pty_.master >= 0 ? &(fds[n++] = {pty_.master, POLLIN, 0}) : nullptr;
        // With no partial frame pending there is nothing to time, and -1 sleeps until a descriptor
        // has something.
        const int r = poll(fds, n, framer_.Partial() ? SilenceMs(model_.InForce()) : -1);
        if (r < 0 && errno != EINTR)
            return false;
        // On a timeout or an interrupted poll every revents is still zero, so the tests below find
        // nothing. After a signal the next pass sees the byte in the pipe.
        if (r <= 0)
            framer_.Silence(); // the line fell silent with bytes pending
        if (fds[0].revents & POLLIN)
            return false;
        // When the writer of a pipe goes away, poll may report POLLHUP without POLLIN. It has to
        // be read all the same, so that ReadStdin sees the end and drops the descriptor; left in
        // the set, it would wake poll at once each time.
        if (in && in->revents & (POLLIN | POLLHUP))
            ReadStdin();
        if (udp && udp->revents & POLLIN)
            AnswerDatagram();
        if (pty && pty->revents & POLLIN)
            ReadLine();
        // Runs even when no new bytes came, because under Modbus RTU it is silence that marks the
        // end of a frame.
        AnswerFrames();
        // A command from either listener may have restarted the module into the other protocol.
        // The framer must switch before the next pass reads more bytes from the line.
        framer_.Follow(model_.InForce().protocol);
        return true;
    }

    void ReadStdin() {
        char buf[256];
        const ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
        // End of input or an error ends only the commands. The listeners go on, so the simulator
        // can run in the background with standard input at /dev/null.
        if (got <= 0) {
            stdinOpen_ = false;
            return;
        }
        stdinLine_.append(buf, static_cast<std::size_t>(got));
        std::size_t nl;
        // One read may bring part of a line or several lines. After "wa" and then "lk\nqu", walk
        // is carried out and "qu" waits in stdinLine_ for the rest.
        while ((nl = stdinLine_.find('\n')) != std::string::npos) {
            std::string line = stdinLine_.substr(0, nl);
            stdinLine_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            // quit only sets quit_, which Run tests after the pass, so its "ok" is still printed
            // and further lines already read are answered too.
            std::printf("%s\n", HandleCommandLine(line, model_, quit_).c_str());
            std::fflush(stdout);
        }
    }

    void AnswerDatagram() {
        uint8_t buf[512];
        // Large enough for an IPv4 or an IPv6 sender; the reply goes back to exactly this address
        // and port.
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t got = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got <= 0)
            return;
        const auto reply =
            AnswerUdpDatagram(model_, std::span(buf, static_cast<std::size_t>(got)), Clock::now());
        if (reply)
            sendto(udp_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }

    void ReadLine() {
        uint8_t buf[512];
        // Read before the line settings are judged, and discarded if they do not match: bytes left
        // in the master would make poll return at once again and again. The settings compared are
        // those at the time of reading.
        const ssize_t got = read(pty_.master, buf, sizeof buf);
        // Characters sent at another speed or parity reach the module as noise it cannot frame.
        if (got > 0 && LineCarries(model_.InForce(), LineOf(pty_), pty_.keepsParity))
            framer_.Feed(std::span<const uint8_t>(buf, static_cast<std::size_t>(got)));
    }

    // Serves every whole frame on the line.
    void AnswerFrames() {
        while (std::optional<Bytes> frame = framer_.Next()) {
            // Taken from the framer, since Execute may change the protocol in force. Frames still
            // queued after such a restart go to the old protocol's function, which finds that the
            // module no longer listens to it and stays silent.
            const uint8_t protocol = framer_.Protocol();
            const auto reply = protocol == ProtocolModbus ? AnswerModbusFrame(model_, *frame, Clock::now())
                                                          : AnswerQuilinkFrame(model_, *frame, Clock::now());
            if (!reply)
                continue;
            // The sleep holds up the whole loop, so datagrams and commands wait meanwhile. The
            // speed is the one the client set, as a restart may already have changed the module's.
            if (opt_.wireTime) {
                // A pseudo-terminal delivers at once: spend the request's wire time and the reply's
                // here, so that the reply arrives when it would on a line at this speed.
                std::this_thread::sleep_for(
                    WireTime(frame->size() + reply->size(), protocol, LineOf(pty_).baud));
            }
            // A reply the previous client never read must not reach the next one.
            tcflush(pty_.slave, TCIFLUSH);
            WriteAll(pty_.master, *reply);
        }
    }

    // Members are initialised in the order of declaration. framer_ asks model_ for its protocol,
    // so model_ has to stay ahead of it.
    Options opt_;
    ModuleModel model_;
    LineFramer framer_;
    int udp_ = -1;
    Pty pty_;
    bool stdinOpen_ = true;
    std::string stdinLine_;
    bool quit_ = false;
};

} // namespace

int main(int argc, char** argv) {
    // The temporary lives until the end of this statement, so its destructor removes the link and
    // closes the listeners once Run returns.
    Simulator(ParseArgs(argc, argv)).Run();
    return 0;
}
