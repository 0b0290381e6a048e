// trivexctl as a user runs it: the real program, its driver libraries and qxsim over loopback UDP
// and the simulator's pseudo-terminal. Each test runs its own copy of the program in a folder of its
// own, with the mapping file that points COM1 at the simulator.
#include "ChildProcess.h"
#include "LoopbackUdp.h"
#include "ModuleLink.h"
#include "SimProcess.h"
#include "UdpRelay.h"

#include "platform/Codepage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

// A running trivexctl with its standard output and error collected.
class Ctl {
  public:
    Ctl(const fs::path& program, const std::vector<std::string>& args)
        : child_(program.string(), args, {.errorPipe = true}) {}

    // Reads what is there within ms; false once both streams ended.
    bool Pump(int ms) { return child_.Pump(ms); }
    Outcome Sofar() const { return {-1, child_.Out(), child_.Err()}; }
    void Interrupt() { child_.Signal(SIGINT); }

    Outcome Wait() {
        const int exit = child_.Wait();
        return {exit, child_.Out(), child_.Err()};
    }

  private:
    testutil::ChildProcess child_;
};

// A folder holding trivexctl and the driver libraries of the serial and LAN kinds.
class Install {
  public:
    explicit Install(const std::string& pty = {}) {
        fs::copy_file(fs::path(TRIVEX_BIN_DIR) / "trivexctl", dir_ / "trivexctl");
        for (uint8_t kind : {0, 4, 5}) {
            e2e::CopyLibrary(kind, dir_.Path());
        }
        if (!pty.empty()) {
            dir_.Write("kdrvports.conf", "COM1 = " + pty + "\n");
        }
    }
    fs::path Program() const { return dir_ / "trivexctl"; }
    fs::path File(const std::string& name) const { return dir_ / name; }
    void Write(const std::string& name, const std::string& text) const { dir_.Write(name, text); }

    Outcome Run(const std::vector<std::string>& args) const { return Ctl(Program(), args).Wait(); }

  private:
    testutil::TempDir dir_;
};

std::vector<std::string> Args(std::vector<std::string> connection, const std::vector<std::string>& rest) {
    connection.insert(connection.end(), rest.begin(), rest.end());
    return connection;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) {
        fields.push_back(field);
    }
    if (!line.empty() && line.back() == ',') {
        fields.push_back("");
    }
    return fields;
}

const std::vector<std::string> kCom{"--kind", "com", "--com", "1"};

std::vector<std::string> Udp(int port) {
    return {"--kind", "lan", "--ip", "127.0.0.1", "--port", std::to_string(port)};
}

std::unique_ptr<e2e::SimProcess> Sim(std::vector<std::string> args) {
    return std::make_unique<e2e::SimProcess>(TRIVEX_QXSIM, args);
}

// A LAN converter that never answers: a loopback socket of the test, which also tells whether
// anything was sent to it.
class SilentConverter {
  public:
    int Port() const { return socket_.Port(); }
    bool Received() const { return socket_.Pending(); }

  private:
    testutil::LoopbackUdp socket_;
};

} // namespace

// Time the process's threads spent ready to run but waiting for a processor (the kernel's scheduler
// statistics), in milliseconds.
int64_t RunQueueWaitMs(pid_t pid) {
    int64_t ns = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "schedstat");
        long long running = 0, waiting = 0;
        if (f >> running >> waiting)
            ns += waiting;
    }
    return ns / 1000000;
}

TEST(CtlScan, FindsAModuleLeftAt200With19200BdAndModbus) {
    auto sim = Sim({"--no-udp", "--address", "200", "--speed", "5", "--protocol", "modbus"});
    Install in(sim->PtyPath());
    // Without wire time the simulator answers at once: a short probe keeps the test short. A scan
    // that missed the module while the simulator itself waited for a processor for as long as a
    // probe lasts may have missed an answer that came too late; only then is it run again.
    constexpr int kProbeMs = 25;
    Outcome r;
    for (int run = 0; run < 3; ++run) {
        const int64_t waited = RunQueueWaitMs(sim->Pid());
        r = in.Run(Args(kCom, {"scan", "--speeds", "9600,19200", "--protocols", "all", "--probe-timeout",
                               std::to_string(kProbeMs), "--json"}));
        const int64_t simWaited = RunQueueWaitMs(sim->Pid()) - waited;
        if (r.out.find("\"address\":200") != std::string::npos || simWaited < kProbeMs)
            break;
        std::printf("[ peer     ] scan %d missed the module; the simulator waited %lld ms for a processor\n",
                    run, static_cast<long long>(simWaited));
    }
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "{\"complete\":true,\"found\":[{\"address\":200,\"speed\":19200,\"protocol\":\"modbus\","
                     "\"parity\":\"even\",\"module\":\"QX-7146C v.1.03\"}]}\n");
    // Not a terminal: one plain line per pass, 9600 Bd first, each speed with both protocols.
    EXPECT_EQ(Lines(r.err), (std::vector<std::string>{
                                "Prohledávám adresy 0 až 255: 9600 Bd, Quilink-2",
                                "Prohledávám adresy 0 až 255: 9600 Bd, Modbus RTU, parita sudá",
                                "Prohledávám adresy 0 až 255: 19200 Bd, Quilink-2",
                                "Prohledávám adresy 0 až 255: 19200 Bd, Modbus RTU, parita sudá",
                            }));
}

TEST(CtlScan, PrintsEachModuleAndStopsAtCtrlC) {
    auto sim = Sim({"--no-pty", "--udp-port", "0", "--address", "3"});
    Install in;
    Ctl ctl(in.Program(), Args(Udp(sim->UdpPort()), {"scan"}));
    // The module at 3 is printed as soon as it answers, long before address 255 is tried.
    while (ctl.Sofar().out.find("Nalezen modul") == std::string::npos && ctl.Pump(100)) {
    }
    ctl.Interrupt();
    const Outcome r = ctl.Wait();
    EXPECT_EQ(r.exit, 130) << r.err;
    EXPECT_EQ(Lines(r.out).at(0), "Nalezen modul: adresa 3, 9600 Bd, Quilink-2, QX-7146C v.1.03");
    EXPECT_NE(r.err.find("Hledání přerušeno; nalezeno modulů: 1"), std::string::npos) << r.err;
}

TEST(CtlConfig, SetRestartAndIdentifyAtTheNewAddress) {
    auto sim = Sim({"--no-udp"});
    Install in(sim->PtyPath());
    const std::vector<std::string> old = Args(kCom, {"--address", "1", "--speed", "9600"});

    Outcome r = in.Run(Args(old, {"config", "set", "--address", "42", "--speed", "19200", "--protocol",
                                  "modbus", "--parity", "none"}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("Konfigurace zapsána."), std::string::npos) << r.out;
    // Stored, not yet in force: the module still answers where it was.
    r = in.Run(Args(old, {"config", "get", "--json"}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "{\"address\":42,\"speed\":19200,\"speedCode\":5,\"parity\":\"none\",\"parityCode\":2,"
                     "\"protocol\":\"modbus\",\"protocolCode\":1}\n");

    r = in.Run(Args(old, {"restart"}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "Modul restartován.\n");

    r = in.Run({"--kind", "modbus", "--com", "1", "--address", "42", "--speed", "19200", "--parity", "none",
                "identify", "--json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"address\":42,\"module\":\"QX-7146C v.1.03\",\"type\":\"QX-7146C\",\"version\":\"1.03\","
              "\"interface\":\"Modbus COMx\",\"speed\":19200}\n");

    r = in.Run(Args(old, {"identify"}));
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.err, "Modul neodpovídá\nZkoušeno: rozhraní COMx (COM1 = " + sim->PtyPath() +
                         "), adresa 1, 9600 Bd, protokol Quilink-2\n");
}

TEST(CtlConfig, ConnectionComesFromTheSettingsFileBesideTheProgram) {
    auto sim = Sim({"--no-pty", "--udp-port", "0", "--address", "9"});
    Install in;
    // The settings file is in Windows-1250, as the program writes it.
    in.Write("trivex.ini", platform::Utf8ToCp1250("[Připojení]\nRozhraní=NX-1410\nAdresa=9\nRychlost=9600\n"
                                                  "[NX-1410]\nIP adresa=127.0.0.1\nUDP port=" +
                                                  std::to_string(sim->UdpPort()) + "\nUDP timeout=1000\n"));
    Outcome r = in.Run({"negation", "set", "0x8000000F"});
    ASSERT_EQ(r.exit, 0) << r.err;
    r = in.Run({"negation", "get"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "Negace DIN: 0x8000000F\nNegované vstupy: DIN0 DIN1 DIN2 DIN3 DIN31\n");
    // An option overrides the file.
    r = in.Run({"--address", "10", "identify"});
    EXPECT_EQ(r.exit, 3) << r.out;
}

TEST(CtlWatch, CountersIntoCsvFiveRowsWithGrowingUnsignedValues) {
    auto sim = Sim({"--no-pty", "--udp-port", "0"});
    Install in;
    const auto udp = Udp(sim->UdpPort());
    ASSERT_EQ(in.Run(Args(udp, {"counter", "preset", "7", "-1"})).exit, 0);
    ASSERT_EQ(in.Run(Args(udp, {"counter", "start", "2"})).exit, 0);

    const fs::path csv = in.File("cnt.csv");
    const Outcome r =
        in.Run(Args(udp, {"watch", "counters", "--count", "5", "--period", "250", "--csv", csv}));
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(Lines(r.out).size(), 5u);

    std::ifstream file(csv);
    std::stringstream text;
    text << file.rdbuf();
    const std::vector<std::string> lines = Lines(text.str());
    ASSERT_EQ(lines.size(), 6u) << text.str();
    const std::vector<std::string> header = Fields(lines[0]);
    ASSERT_EQ(header.size(), 34u);
    EXPECT_EQ(header[0], "čas");
    EXPECT_EQ(header[3], "CNT2");
    EXPECT_EQ(header[33], "chyba");

    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");
    unsigned long previous = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = Fields(lines[i]);
        ASSERT_EQ(f.size(), 34u) << lines[i];
        EXPECT_TRUE(std::regex_match(f[0], iso)) << f[0];
        // The running counter grows from row to row; the first row may come before its first step.
        const unsigned long cnt2 = std::stoul(f[3]);
        if (i > 1) {
            EXPECT_GT(cnt2, previous) << "row " << i;
        }
        previous = cnt2;
        EXPECT_EQ(f[8], "4294967295");
        EXPECT_EQ(f[33], "");
    }
}

TEST(CtlWatch, AFailedReadIsARowAndWatchingGoesOn) {
    auto sim = Sim({"--no-pty", "--udp-port", "0", "--inputs", "0x80000001"});
    // The three identification replies and two reads pass; then the module falls silent.
    std::atomic<int> replies{0};
    e2e::UdpRelay relay(sim->UdpPort(), [&](e2e::UdpRelay::Bytes& reply, e2e::UdpRelay::Bytes&) {
        if (++replies > 5) {
            reply.clear();
        }
    });
    Install in;
    const Outcome r = in.Run(Args(Udp(relay.Port()), {"--timeout", "100", "watch", "inputs", "--period", "50",
                                                      "--count", "5", "--csv", "-"}));
    EXPECT_EQ(r.exit, 0) << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(Fields(lines[0]).at(2), "DIN0");
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> f = Fields(lines[i]);
        ASSERT_EQ(f.size(), 35u) << lines[i];
        const bool good = i <= 2;
        EXPECT_EQ(f[1], good ? "0x80000001" : "") << lines[i];
        EXPECT_EQ(f[2], good ? "1" : "") << lines[i];
        EXPECT_EQ(f[33], good ? "1" : "") << lines[i];
        EXPECT_EQ(f[34], good ? "" : "Modul neodpovídá") << lines[i];
    }
}

// A bad option or value: exit 2, and the converter (a socket of this test) receives nothing.
struct BadCase {
    const char* name;
    std::vector<std::string> args;
    const char* error;
};

class CtlArguments : public testing::TestWithParam<BadCase> {};

TEST_P(CtlArguments, AreRefusedBeforeAnythingIsSent) {
    SilentConverter converter;
    Install in;
    const Outcome r = in.Run(Args(Udp(converter.Port()), GetParam().args));
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find(GetParam().error), std::string::npos) << r.err;
    EXPECT_FALSE(converter.Received()) << "a datagram reached the converter";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CtlArguments,
    testing::Values(
        BadCase{"NoCommand", {}, "Chybí příkaz"},
        BadCase{"UnknownCommand", {"reboot"}, "Neznámý příkaz: reboot"},
        BadCase{"UnknownOption", {"identify", "--verbose"}, "Neznámá volba: --verbose"},
        BadCase{"SpeedNotOffered", {"--speed", "14400", "identify"}, "Neplatná hodnota volby --speed"},
        BadCase{"AddressTooHigh", {"config", "set", "--address", "256"}, "--address: \"256\""},
        BadCase{"ModuleSpeedBelow2400", {"config", "set", "--speed", "1200"}, "--speed: \"1200\""},
        BadCase{"NothingToSet", {"config", "set"}, "co nastavit"},
        BadCase{"MaskTooWide", {"negation", "set", "0x100000000"}, "Neplatná maska negace"},
        BadCase{"CounterOutOfRange", {"counter", "clear", "32"}, "Neplatné číslo čítače"},
        BadCase{"PresetNotANumber",
                {"counter", "preset", "3", "12abc"},
                "Neplatná hodnota přednastavení: \"12abc\""},
        BadCase{"WatchOptionElsewhere", {"identify", "--period", "100"}, "nepatří k příkazu identify"},
        BadCase{"JsonForAWrite", {"restart", "--json"}, "Volba --json nepatří"},
        BadCase{
            "MissingIni", {"--ini", "/nonexistent/trivex.ini", "identify"}, "Soubor nastavení nelze přečíst"},
        BadCase{
            "IniIsAFolder", {"--ini", "/", "identify"}, "Soubor nastavení nelze přečíst, je to složka: /"},
        BadCase{"ModbusOverTheConverter", {"scan", "--protocols", "modbus"}, "Modbus RTU je jen"},
        BadCase{
            "CsvNotWritable", {"watch", "status", "--csv", "/nonexistent/x.csv"}, "Soubor CSV nelze zapsat"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CtlExit, NoConnectionAndModuleErrorsHaveTheirOwnCodes) {
    auto sim = Sim({"--no-pty", "--udp-port", "0", "--model", "QX-7140C"});
    Install in;
    const auto udp = Udp(sim->UdpPort());
    // The QX-7140C has no counters: the module refuses.
    Outcome r = in.Run(Args(udp, {"counter", "start", "1"}));
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.err, "Modul nezná položku nebo registr\n");
    // Nobody at address 2: the text says what was tried.
    r = in.Run(Args(udp, {"--address", "2", "--timeout", "100", "identify"}));
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.err, "Modul neodpovídá\nZkoušeno: rozhraní NX-1410 (127.0.0.1, UDP port " +
                         std::to_string(sim->UdpPort()) + "), adresa 2, 9600 Bd, protokol Quilink-2\n");
    // A COM port whose device is missing: the driver does not open, and the device is named.
    const std::string missing = in.File("no-such-tty").string();
    in.Write("kdrvports.conf", "COM1 = " + missing + "\n");
    r = in.Run(Args(kCom, {"--speed", "19200", "identify"}));
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.err,
              "Chyba inicializace připojení - Sériový port nebyl nalezen\nZkoušeno: rozhraní COMx (COM1 = " +
                  missing + "), adresa 1, 19200 Bd, protokol Quilink-2\n");
    // A scan names the device too, without an address.
    r = in.Run(Args(kCom, {"scan"}));
    EXPECT_EQ(r.exit, 3);
    EXPECT_NE(r.err.find("Zkoušeno: rozhraní COMx (COM1 = " + missing + "), 9600 Bd, protokol Quilink-2\n"),
              std::string::npos)
        << r.err;
}

// A watch that never read a value ends as a module that does not answer does; one good read
// among failed ones is a watch that worked (above).
TEST(CtlExit, AWatchInWhichEveryReadFailed) {
    auto sim = Sim({"--no-pty", "--udp-port", "0"});
    // The three identification replies pass; then the module falls silent.
    std::atomic<int> replies{0};
    e2e::UdpRelay relay(sim->UdpPort(), [&](e2e::UdpRelay::Bytes& reply, e2e::UdpRelay::Bytes&) {
        if (++replies > 3) {
            reply.clear();
        }
    });
    Install in;
    const Outcome r = in.Run(Args(Udp(relay.Port()), {"--timeout", "100", "watch", "status", "--period", "50",
                                                      "--count", "3", "--csv", "-"}));
    EXPECT_EQ(r.exit, 3) << r.out;
    EXPECT_EQ(Lines(r.out).size(), 4u) << r.out;
    EXPECT_NE(r.err.find("Žádné čtení se nepovedlo (3×)."), std::string::npos) << r.err;
}

// The program's settings file is Windows-1250; one in UTF-8, or one without any of the program's
// sections, is named with what is wrong with it, and the command goes on with the options.
TEST(CtlSettingsFile, AFileTheProgramWouldNotUnderstandIsNamed) {
    auto sim = Sim({"--no-pty", "--udp-port", "0"});
    struct Case {
        const char* what;
        std::string text;
        const char* says; // nullptr: nothing to say
    };
    const std::string body = "[Připojení]\nRozhraní=NX-1410\nAdresa=1\n[NX-1410]\nIP adresa=127.0.0.1\n";
    const Case cases[] = {
        {"UTF-8 with its mark", "\xEF\xBB\xBF" + body, "je uložen v UTF-8"},
        {"UTF-8 without a mark", body, "je uložen v UTF-8"},
        {"no known section", "[Nastaveni]\nRozhrani=NX-1410\n", "neobsahuje žádnou ze sekcí [Připojení]"},
        {"Windows-1250", platform::Utf8ToCp1250(body), nullptr},
        {"ASCII sections only", "[NX-1410]\nUDP timeout=1000\n", nullptr},
    };
    for (const Case& c : cases) {
        Install in;
        in.Write("trivex.ini", c.text);
        const Outcome r = in.Run(Args(Udp(sim->UdpPort()), {"identify"}));
        EXPECT_EQ(r.exit, 0) << c.what << ": " << r.err;
        if (c.says) {
            EXPECT_NE(r.err.find("soubor nastavení " + in.File("trivex.ini").string() + " " + c.says),
                      std::string::npos)
                << c.what << ": " << r.err;
        } else {
            EXPECT_EQ(r.err, "") << c.what;
        }
    }
}

TEST(CtlExit, AScanThatFindsNothing) {
    SilentConverter converter;
    Install in;
    const Outcome r = in.Run(Args(Udp(converter.Port()), {"scan", "--probe-timeout", "5", "--json"}));
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.out, "{\"complete\":true,\"found\":[]}\n");
    EXPECT_NE(r.err.find("Žádný modul neodpověděl."), std::string::npos) << r.err;
}
TEST(CtlHelp, EverySubcommandHasItsPage) {
    Install in;
    for (const char* topic : {"identify", "scan", "config", "negation", "restart", "counter", "watch"}) {
        const Outcome r = in.Run({topic, "--help"});
        EXPECT_EQ(r.exit, 0) << topic;
        EXPECT_EQ(r.out.rfind(std::string("trivexctl [připojení] ") + topic, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("Návratové kódy"), std::string::npos) << topic;
    }
}
