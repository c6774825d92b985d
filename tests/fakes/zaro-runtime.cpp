// A stand-in for the platform's VM runtime, for tests only. It speaks what
// the zaro-vm@ units expect of the real one:
//   zaro-runtime --name=N --image=I --kernel=K --memory=M --cpu=C
//       starts the "guest": a child in mount, network, UTS and PID
//       namespaces of its own (hostname N, a /proc of its own, lo up), which
//       becomes the unit's main process (MAINPID=), logs its arguments, tells
//       systemd it is ready (Type=notify) and runs until SIGTERM or SIGINT.
//       With ZARO_RUNTIME_HOST_NAMESPACES=1 it stays in the host's
//       namespaces instead, as a careless runtime would;
//   zaro-runtime --stop --name=N
//       stops the unit's main process ($MAINPID) when it runs VM N;
//   zaro-runtime --daemon
//       the runtime service itself: ready at once, runs until stopped.
// It boots nothing.
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

volatile sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

// sd_notify without libsystemd: one datagram to $NOTIFY_SOCKET.
bool notify(const std::string& msg) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    if (len >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    auto sent = sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
    close(fd);
    return sent >= 0;
}

void handleStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

int runUntilStopped(const std::string& what, const std::string& notice = "READY=1\nSTATUS=running") {
    handleStopSignals();
    if (!notify(notice)) std::fprintf(stderr, "zaro-runtime: no NOTIFY_SOCKET, running anyway\n");
    std::printf("zaro-runtime: running %s\n", what.c_str());
    std::fflush(stdout);
    while (!stopRequested) pause();
    std::printf("zaro-runtime: stopped %s\n", what.c_str());
    return 0;
}

void die(const char* what) {
    std::perror(what);
    std::_Exit(1);
}

// The guest's side of the new namespaces: private mounts, a /proc that
// shows only its processes, its own hostname and loopback.
void setUpGuest(const std::string& name) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("zaro-runtime: private mounts");
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        die("zaro-runtime: mount /proc");
    if (sethostname(name.data(), name.size()) != 0) die("zaro-runtime: sethostname");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) die("zaro-runtime: lo");
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) die("zaro-runtime: lo up");
    close(fd);
}

// Runs the VM as a child in namespaces of its own and hands systemd the
// child as the main process; this process only waits for it.
int runGuest(const std::string& name, const std::string& what) {
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWPID) != 0) die("zaro-runtime: unshare");
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) die("zaro-runtime: pipe");
    pid_t child = fork();
    if (child < 0) die("zaro-runtime: fork");
    if (child == 0) {
        close(ready[0]);
        handleStopSignals();
        setUpGuest(name);
        std::printf("zaro-runtime: running %s\n", what.c_str());
        std::fflush(stdout);
        if (write(ready[1], "x", 1) != 1) die("zaro-runtime: ready");
        close(ready[1]);
        while (!stopRequested) pause();
        std::printf("zaro-runtime: stopped %s\n", what.c_str());
        std::_Exit(0);
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) {
        std::fprintf(stderr, "zaro-runtime: the guest did not start\n");
        return 1;
    }
    if (!notify("MAINPID=" + std::to_string(child) + "\nREADY=1\nSTATUS=running"))
        std::fprintf(stderr, "zaro-runtime: no NOTIFY_SOCKET, running anyway\n");
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int stop(const std::string& name) {
    const char* mainPid = std::getenv("MAINPID");
    if (!mainPid || !*mainPid) {
        std::fprintf(stderr, "zaro-runtime: --stop: no MAINPID\n");
        return 0;  // nothing runs: already stopped
    }
    std::ifstream in(std::string("/proc/") + mainPid + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string want = "--name=" + name;
    if (cmdline.find(std::string("\0", 1) + want + std::string("\0", 1)) == std::string::npos) {
        std::fprintf(stderr, "zaro-runtime: --stop: process %s does not run VM %s\n", mainPid, name.c_str());
        return 1;
    }
    if (kill(std::atoi(mainPid), SIGTERM) != 0) {
        std::perror("zaro-runtime: kill");
        return 1;
    }
    std::printf("zaro-runtime: stop requested for %s\n", name.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool stopMode = false, daemon = false;
    std::string name, all;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        all += (i > 1 ? " " : "") + a;
        if (a == "--stop") stopMode = true;
        else if (a == "--daemon") daemon = true;
        else if (a.rfind("--name=", 0) == 0) name = a.substr(7);
        else if (a.rfind("--image=", 0) == 0 || a.rfind("--kernel=", 0) == 0 || a.rfind("--memory=", 0) == 0 ||
                 a.rfind("--cpu=", 0) == 0) {
        } else {
            std::fprintf(stderr, "zaro-runtime: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (daemon) return runUntilStopped("runtime service");
    if (name.empty()) {
        std::fprintf(stderr, "zaro-runtime: --name is required\n");
        return 2;
    }
    if (stopMode) return stop(name);
    const char* hostNs = std::getenv("ZARO_RUNTIME_HOST_NAMESPACES");
    if (hostNs && std::string(hostNs) == "1") return runUntilStopped(all);
    return runGuest(name, all);
}
