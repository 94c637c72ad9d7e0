/*
 * Runs a private dbus-daemon and a Python script of mock services as child processes, and queries
 * them over GDBus. start must come first: it writes the bus configuration, reads the address the
 * daemon prints and passes it to SystemBus. startServices gives the same address to the script,
 * waits for its ready line and opens the connection that connectionCount and boolProperty use. The
 * script's input pipe stays open for as long as the services should run. The destructor withdraws
 * the address first and stops the daemon last.
 */
#include "tests/support/systembus_mock.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/systembus.h"

namespace quorvel::test {

namespace {

// Generous: python starts three services on a busy machine.
constexpr int kMockStartLimitMs = 60000;
// How long stopProcess lets a child end by itself before it sends SIGKILL.
constexpr int kProcessEndLimitMs = 20000;
// Bounds one D-Bus call, so a service that does not answer gives a null reply instead of a hung
// test.
constexpr int kCallLimitMs = 10000;

// Probes each candidate by importing dbusmock, so an interpreter without the module is passed
// over. The result is kept for the whole process, the empty one included.
const std::string& mockPython() {
    static const std::string python = [] {
        for (const char* candidate : {"/usr/bin/python3", "python3"}) {
            if (runCommand(std::string(candidate) + " -c 'import dbusmock' >/dev/null 2>&1") == 0) return std::string(candidate);
        }
        return std::string();
    }();
    return python;
}

// Starts `argv` with the given descriptors as its standard input and output (-1: inherited);
// the child ends with this process.
pid_t spawn(const std::vector<std::string>& argv, int input, int output, int closeInChild) {
    // The pointers refer to the strings of argv, and the null ends the list for execvp. Built
    // before the fork, so the child allocates nothing for it.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before the fork: if the parent dies before prctl takes effect, no signal comes, and
    // the child notices only because getppid no longer matches.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // The parent leaves here with the child's pid, or -1 when the fork failed. Only the child runs
    // the rest, and it must never return.
    if (pid != 0) return pid;
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // The copies made by dup2 lack the close-on-exec flag, so they survive exec while the
    // O_CLOEXEC pipe ends they came from are closed.
    if (input >= 0) ::dup2(input, STDIN_FILENO);
    if (output >= 0) ::dup2(output, STDOUT_FILENO);
    if (closeInChild >= 0) ::close(closeInChild);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// One line from `fd`, within the limit; empty on time-out or end of file.
std::string readLine(int fd, int limitMs) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (true) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, and the deadline check above decides
        // whether to give up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        // Text without a final newline is dropped: "abc" followed by end of file gives an empty
        // line.
        if (n <= 0) return {};
        if (c == '\n') return line;
        line.push_back(c);
    }
}

}  // namespace

std::string MockSystemBus::unavailableReason() {
    if (runCommand("command -v dbus-daemon >/dev/null 2>&1") != 0) return "dbus-daemon is not installed";
    if (mockPython().empty()) return "python3-dbusmock is not installed";
    return {};
}

MockSystemBus::MockSystemBus() = default;

MockSystemBus::~MockSystemBus() {
    quorvel::platform::SystemBus::setAddress(std::nullopt);
    if (bus_) g_object_unref(bus_);
    // The script ends its services when its input closes.
    if (mocksInput_ >= 0) ::close(mocksInput_);
    // stopProcess sends no signal before its limit, so the input must be closed by now. The daemon
    // goes after the script, which leaves the services a bus while they end.
    stopProcess(mocks_);
    if (daemon_ > 0) ::kill(daemon_, SIGTERM);
    stopProcess(daemon_);
}

// Reaps a child that has already been told to end, polling every 5 ms. A waitpid error also ends
// the loop. The pid becomes -1, so a second call, or one after a failed fork, does nothing.
void MockSystemBus::stopProcess(pid_t& pid) {
    if (pid <= 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProcessEndLimitMs);
    while (::waitpid(pid, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
}

// Failures are written through `error`, which must not be null.
bool MockSystemBus::start(std::string* error) {
    const std::string config = dir_.file("bus.conf");
    // The open policy lets the mocks own any name and lets every user call them. The socket lies
    // in the temporary folder and goes with it.
    writeFile(config,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>system</type>\n"
              "  <listen>unix:dir=" + dir_.path() + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n"
              "    <allow own=\"*\"/>\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "  </policy>\n"
              "</busconfig>\n");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        *error = "pipe";
        return false;
    }
    // With --nofork the daemon stays a direct child, so its pid can be signalled and waited for;
    // its address arrives on the pipe put in place of its standard output.
    daemon_ = spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"}, -1,
                    out[1], -1);
    ::close(out[1]);
    // The parent's write end is closed before this read. Otherwise a daemon that failed to start
    // would give no end of file, and the read would last the full 60 seconds.
    address_ = readLine(out[0], kMockStartLimitMs);
    ::close(out[0]);
    if (daemon_ <= 0 || address_.empty()) {
        *error = "dbus-daemon did not report its address";
        return false;
    }
    quorvel::platform::SystemBus::setAddress(address_);
    return true;
}

bool MockSystemBus::startServices(const std::vector<std::string>& flags, const std::vector<std::string>& names,
                                  std::string* error) {
    int in[2];
    int out[2];
    // Close-on-exec matters for in[1]: a copy inherited by the script would keep its own input
    // from ever reaching end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
        *error = "pipe";
        return false;
    }
    std::vector<std::string> argv{mockPython(), std::string(LUMATRINE_TEST_SUPPORT_DIR) + "/systembus_mocks.py",
                                  "--address", address_};
    argv.insert(argv.end(), flags.begin(), flags.end());
    mocks_ = spawn(argv, in[0], out[1], -1);
    ::close(in[0]);
    ::close(out[1]);
    // Stored before the ready check, so the destructor can end the script after a failed start
    // too.
    mocksInput_ = in[1];
    const std::string line = readLine(out[0], kMockStartLimitMs);
    ::close(out[0]);
    if (line != "ready") {
        *error = "the mock services did not start (see the script's errors above)";
        return false;
    }
    // Each service owns its name before a test reads it.
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_) {
        *error = "cannot connect to the private bus";
        return false;
    }
    for (const auto& name : names) {
        // A failed call counts as not owned yet and is tried again. Each name has its own limit,
        // so three missing names would not share one 60-second wait.
        const bool owned = eventually([&] {
            GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", "NameHasOwner",
                                                          g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                                          G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
            // GVariant writes a gboolean, which is an int, so a C++ bool here would be too small.
            gboolean has = FALSE;
            if (reply) {
                g_variant_get(reply, "(b)", &has);
                g_variant_unref(reply);
            }
            return has == TRUE;
        });
        if (!owned) {
            *error = name + " never appeared on the bus";
            return false;
        }
    }
    return true;
}

// Counts unique names, which begin with a colon and belong to one connection each. For
// "org.freedesktop.DBus", ":1.0" and ":1.1" the result is 2. Without a connection or a reply it is
// 0.
size_t MockSystemBus::connectionCount() {
    if (!bus_) return 0;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
    if (!reply) return 0;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    size_t count = 0;
    // The "&s" format borrows the text from the reply, which must therefore outlive the loop.
    const gchar* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) count += name[0] == ':';
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return count;
}

std::optional<bool> MockSystemBus::boolProperty(const char* service, const char* path, const char* interface,
                                                const char* name) {
    if (!bus_) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(bus_, service, path, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> result;
    // Reading a boolean from another type is an error in GLib, so such a property gives nullopt,
    // as a failed call does.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) result = g_variant_get_boolean(value) == TRUE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return result;
}

// The condition is tested before the clock, so it runs at least once and a state already reached
// costs no sleep. A condition that blocks can overrun the limit.
bool MockSystemBus::eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMockStartLimitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quorvel::test
