// A private Secret Service for the store tests: a D-Bus session daemon with its own
// configuration, and gnome-keyring's secrets component on it, unlocked with an empty password and
// keeping its keyrings in a temporary folder. Both are stopped when the tests end.
#include "tests/support/credential_backend.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "platform/env.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace tarnvex::test {

namespace {

// Members are destroyed in reverse order, so the folder goes last, after the two process objects
// that use it.
struct Backend {
    TempDir dir;
    Process bus;
    Process keyring;
};

// The one backend of this test process. Null means that none is running, which is what the start
// and stop functions test for.
std::unique_ptr<Backend>& backend() {
    static std::unique_ptr<Backend> b;
    return b;
}

// Looks in fixed folders in this order and ignores PATH.
std::optional<std::string> find_program(const char* name) {
    for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
        std::string path = join_path(folder, name);
        if (path_exists(path)) return path;
    }
    return std::nullopt;
}

// The results are ignored because the process may already have ended by itself.
void stop(Process& p) {
    if (!p.valid()) return;
    (void)p.kill();
    (void)p.wait();
}

// Asks the bus something with dbus-send; its standard output, or none.
std::optional<std::string> ask_bus(const std::string& dbus_send, const std::string& address,
                                   std::vector<std::string> args) {
    SpawnOptions o;
    o.program = dbus_send;
    o.args = {"--session", "--print-reply"};
    for (auto& a : args) o.args.push_back(std::move(a));
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", address}};
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    o.err = Stdio::Pipe;
    // Both a failed run and a nonzero exit code give none. During start-up this is expected while
    // the service is not on the bus yet, so the caller treats it as "ask again".
    auto r = run_captured(o, {}, std::chrono::seconds(10));
    if (!r || r->exit_code != 0) return std::nullopt;
    return r->out;
}

// Returns an empty string on success, otherwise the reason. Each failure after the bus has started
// stops what is running before it returns, and the backend is stored only at the very end, so a
// failed start leaves nothing registered and a later call begins anew.
std::string start() {
    auto dbus_daemon = find_program("dbus-daemon");
    auto dbus_send = find_program("dbus-send");
    auto keyring_daemon = find_program("gnome-keyring-daemon");
    if (!dbus_daemon || !dbus_send || !keyring_daemon)
        return "dbus-daemon, dbus-send and gnome-keyring-daemon are needed for a private Secret Service";
    auto b = std::make_unique<Backend>();
    const std::string& root = b->dir.path();
    for (const char* sub : {"run", "data", "config", "home"}) make_dir(join_path(root, sub));
    std::string config = join_path(root, "bus.conf");
    // With unix:dir the daemon picks the socket name inside the run folder itself, so the address
    // is not known in advance and has to be read from its output.
    write_text_file(config,
                    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig>\n"
                    "  <type>session</type>\n"
                    "  <listen>unix:dir=" + join_path(root, "run") + "</listen>\n"
                    "  <auth>EXTERNAL</auth>\n"
                    "  <policy context=\"default\">\n"
                    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                    "    <allow eavesdrop=\"true\"/>\n"
                    "    <allow own=\"*\"/>\n"
                    "  </policy>\n"
                    "</busconfig>\n");

    SpawnOptions bus;
    bus.program = *dbus_daemon;
    // Without forking, the daemon stays the child that was spawned here, so stop() kills the right
    // process. The address goes to descriptor 1, which is the pipe read below.
    bus.args = {"--config-file=" + config, "--nofork", "--print-address=1"};
    bus.in = Stdio::Null;
    bus.out = Stdio::Pipe;
    bus.err = Stdio::Null;
    auto started = spawn_process(bus);
    if (!started) return "cannot start dbus-daemon: " + flatten(started.error());
    b->bus = std::move(*started);
    std::string address;
    std::byte buf[512];
    // The address can arrive in pieces, so reading goes on until its newline. A failed or empty
    // read means that no more will come, and the check after the loop reports it.
    while (address.find('\n') == std::string::npos) {
        auto n = b->bus.stdout_pipe.read(buf);
        if (!n || *n == 0) break;
        address.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (address.find('\n') == std::string::npos) {
        stop(b->bus);
        return "dbus-daemon printed no address";
    }
    // Cuts off the newline and anything after it, since the address is passed on as an environment
    // value.
    address.resize(address.find('\n'));

    SpawnOptions keyring;
    keyring.program = *keyring_daemon;
    keyring.args = {"--foreground", "--unlock", "--components=secrets"};
    // The home and XDG folders all point below the temporary folder, so the daemon does not open
    // or change the keyrings of the person running the tests.
    keyring.env = {{"DBUS_SESSION_BUS_ADDRESS", address},
                   {"HOME", join_path(root, "home")},
                   {"XDG_DATA_HOME", join_path(root, "data")},
                   {"XDG_CONFIG_HOME", join_path(root, "config")},
                   {"XDG_RUNTIME_DIR", join_path(root, "run")},
                   {"DISPLAY", std::nullopt}};
    keyring.in = Stdio::Pipe;
    keyring.out = Stdio::Null;
    keyring.err = Stdio::Null;
    auto k = spawn_process(keyring);
    if (!k) {
        stop(b->bus);
        return "cannot start gnome-keyring-daemon: " + flatten(k.error());
    }
    b->keyring = std::move(*k);
    // The empty password: one empty line, then the end of its input.
    (void)b->keyring.stdin_pipe.write_all(std::string_view("\n"));
    b->keyring.stdin_pipe.close();

    // Ready once the default collection exists (the login keyring it made and unlocked).
    bool ready = false;
    // Up to 100 attempts with pauses of 50 ms make about five seconds of waiting, plus the time
    // the queries take.
    for (int i = 0; i < 100 && !ready; ++i) {
        auto alias = ask_bus(*dbus_send, address,
                             {"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                              "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
        // A reply alone is not enough: the service answers with the path "/" while the alias has
        // no collection, so the reply must name a path below collection.
        ready = alias && alias->find("/org/freedesktop/secrets/collection/") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
        // The keyring daemon is a client of the bus, so it is stopped first, here and in
        // stop_credential_backend().
        stop(b->keyring);
        stop(b->bus);
        return "the private gnome-keyring made no default collection";
    }
    // The address is exported only once the store answers, so code that reads it from the
    // environment cannot connect before the default collection exists.
    set_env("DBUS_SESSION_BUS_ADDRESS", address);
    backend() = std::move(b);
    return {};
}

}  // namespace

std::string start_credential_backend() {
    // A second call while the backend runs reports success and keeps the running pair, so the
    // exported address stays valid.
    if (backend()) return {};
    return start();
}

void stop_credential_backend() {
    auto& b = backend();
    if (!b) return;
    stop(b->keyring);
    stop(b->bus);
    // Comes last because the Backend owns the folder in which both processes keep their files.
    // Afterwards the pointer is null, so a repeated stop returns early.
    b.reset();
}

}  // namespace tarnvex::test
