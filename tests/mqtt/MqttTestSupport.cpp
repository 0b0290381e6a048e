/*
 * Runs a broker and command line MQTT clients as child processes and collects what they print.
 * Process launches go through Spawn, and Reap bounds the wait for the broker, the subscriber and
 * an overdue Run child. Broker::Start must have returned before a Subscriber or Publish can reach
 * the port. A Subscriber hands messages from its reader thread to waiting callers through
 * messages_, guarded by mutex_ and signalled by cv_. Readiness is found by polling with
 * Eventually, not by fixed sleeps.
 */
#include "MqttTestSupport.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mqtttest {

namespace {

// Starts argv[0], searched on PATH, with stdin from /dev/null. A negative descriptor leaves that
// stream shared with the parent. argv must not be empty, and the caller must reap the returned
// pid.
pid_t Spawn(const std::vector<std::string>& argv, int outFd, int errFd) {
    // These pointers borrow the strings in argv, which outlive the spawn call; the closing nullptr
    // marks the end of the list.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 gives the child a copy without close-on-exec, so descriptors opened with O_CLOEXEC
    // still reach it as 1 or 2 while the originals vanish at exec.
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

// Waits for pid at most wait; SIGKILL after that. The exit status, or -1.
int Reap(pid_t pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child still runs, so only the pid itself or an error ends
        // the loop here. A child ended by a signal has no exit status and gives -1.
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

} // namespace

int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    // sin_port stays 0, which asks the kernel to pick an unused port; getsockname then reads back
    // which one it was.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Both output streams share one pipe, so output receives them interleaved. It is filled even when
// the program fails or is killed at the deadline.
int Run(const std::vector<std::string>& argv, std::chrono::milliseconds wait, std::string* output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = Spawn(argv, fds[1], fds[1]);
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    // With a blocking read, a silent child would hold the loop past its deadline.
    const int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // -2 means still running; it cannot clash with a result, which is 0 to 255 or -1.
    int status = -2;
    while (status == -2) {
        // Draining on each pass keeps a talkative child from blocking on a full pipe and never
        // exiting.
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        int ws = 0;
        if (::waitpid(pid, &ws, WNOHANG) == pid)
            status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        else if (std::chrono::steady_clock::now() > deadline)
            status = Reap(pid, 0ms);
        else
            std::this_thread::sleep_for(2ms);
    }
    // Picks up what the child wrote between the last drain and its exit.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, size_t(n));
    ::close(fds[0]);
    if (output)
        *output = text;
    return status;
}

Broker::Broker(const std::filesystem::path& dir, int port, std::string extra)
    : dir_(dir), port_(port), extra_(std::move(extra)) {}

Broker::~Broker() {
    Stop();
}

void Broker::Start() {
    const auto conf = dir_ / "broker.conf";
    // Started as root, the broker would take another user's rights and lose the test's files.
    const passwd* me = ::getpwuid(::getuid());
    // The anonymous default is written only if extra_ doesn't mention allow_anonymous, so a test
    // with a password file can set it itself.
    std::ofstream(conf) << "user " << (me ? me->pw_name : "root")
                        << "\nper_listener_settings false\npersistence false\nlistener " << port_
                        << " 127.0.0.1\n"
                        << (extra_.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n"
                                                                                : "")
                        << extra_ << "\n";
    // O_APPEND keeps earlier output, so after a Stop and a second Start, Log() returns both runs.
    const int log = ::open((dir_ / "broker.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_ = Spawn({"mosquitto", "-c", conf.string()}, log, log);
    ::close(log);
    if (!Eventually([&] { return Accepts(port_); }, 10s))
        throw std::runtime_error("broker did not start: " + Log());
}

void Broker::Stop() {
    // Makes a second call harmless, as when a test stops the broker and the destructor follows.
    if (pid_ < 0)
        return;
    ::kill(pid_, SIGTERM);
    Reap(pid_, 5s);
    pid_ = -1;
}

std::string Broker::Log() const {
    std::ifstream in(dir_ / "broker.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Subscriber::Subscriber(int port, std::vector<std::string> extra) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    std::vector<std::string> argv = {"mosquitto_sub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-V",
                                     "mqttv5",
                                     "-F",
                                     "%j",
                                     "-t",
                                     "#",
                                     "-q",
                                     "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = Spawn(argv, fds[1], -1);
    ::close(fds[1]);
    out_ = fds[0];
    reader_ = std::thread([this] { Read(); });
    // Subscribed once a message of our own comes back.
    const std::string probe = "probe/" + std::to_string(::getpid()) + "/" + std::to_string(pid_);
    if (!Eventually(
            [&] {
                // extra goes to mosquitto_pub as well, so it may hold only options both clients
                // accept.
                Publish(port, probe, "x", "", extra);
                return WaitForTopic(probe, {}, 200ms).has_value();
            },
            10s)) {
        // No destructor runs for an object whose constructor throws.
        Stop();
        throw std::runtime_error("subscriber not ready");
    }
}

Subscriber::~Subscriber() {
    Stop();
}

// mosquitto_sub can hang in its own SIGTERM handler: the wait is bounded, SIGKILL follows.
void Subscriber::Stop() {
    ::kill(pid_, SIGTERM);
    Reap(pid_, 5s);
    // The order matters: the child's end closes the pipe, which ends Read; out_ is closed only
    // once the thread no longer uses it.
    reader_.join();
    ::close(out_);
}

void Subscriber::Read() {
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0)
            return;
        pending.append(buf, size_t(n));
        // A read may end mid-line. After "A\nB", line A is handled and "B" stays in pending until
        // its newline arrives.
        for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
            // With exceptions off, a line that isn't JSON yields a discarded value; a throw here
            // would terminate the process.
            nlohmann::json doc = nlohmann::json::parse(pending.substr(0, eol), nullptr, false);
            pending.erase(0, eol + 1);
            if (doc.is_discarded())
                continue;
            // An empty payload has no "payload" key at all.
            if (!doc.contains("payload"))
                doc["payload"] = "";
            // Payloads are kept as strings so that WaitForTopic can read them as such: a number 12
            // becomes "12".
            if (!doc["payload"].is_string())
                doc["payload"] = doc["payload"].dump();
            {
                std::lock_guard lock(mutex_);
                messages_.push_back(std::move(doc));
            }
            cv_.notify_all();
        }
    }
}

std::optional<nlohmann::json> Subscriber::WaitFor(const std::function<bool(const nlohmann::json&)>& match,
                                                  std::chrono::milliseconds wait) {
    // match runs with mutex_ held, so it must not call Messages() or Clear() on this subscriber.
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        for (; seen < messages_.size(); ++seen)
            if (match(messages_[seen]))
                return messages_[seen];
        // A timeout gives up only if nothing unseen is left; a message that came in just at the
        // deadline is still examined.
        if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && seen == messages_.size())
            return std::nullopt;
    }
}

std::optional<nlohmann::json> Subscriber::WaitForTopic(const std::string& topic,
                                                       const std::function<bool(const std::string&)>& match,
                                                       std::chrono::milliseconds wait) {
    return WaitFor(
        [&](const nlohmann::json& m) {
            return m["topic"] == topic && (!match || match(m["payload"].get<std::string>()));
        },
        wait);
}

std::vector<nlohmann::json> Subscriber::Messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

void Subscriber::Clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
}

bool Publish(int port, const std::string& topic, const std::string& payload, const std::string& correlation,
             std::vector<std::string> extra) {
    std::vector<std::string> argv = {"mosquitto_pub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-V",
                                     "mqttv5",
                                     "-q",
                                     "1",
                                     "-t",
                                     topic};
    // An empty payload needs -n, which sends a zero-length message.
    if (payload.empty())
        argv.push_back("-n");
    else
        argv.insert(argv.end(), {"-m", payload});
    if (!correlation.empty())
        argv.insert(argv.end(), {"-D", "publish", "correlation-data", correlation});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Run(argv, 10s) == 0;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // done() runs at least once, even with a zero wait. The deadline is checked only between
        // calls, so a slow done() can overrun it.
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

} // namespace mqtttest
