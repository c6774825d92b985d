// A stand-in for the platform's VM runtime, for tests only. It speaks what
// the zaro-vm@ units expect of the real one:
//   zaro-runtime --name=N --image=I --kernel=K --memory=M --cpu=C
//       logs its arguments, tells systemd it is ready (Type=notify) and runs
//       until SIGTERM or SIGINT;
//   zaro-runtime --stop --name=N
//       stops the unit's main process ($MAINPID) when it runs VM N;
//   zaro-runtime --daemon
//       the runtime service itself: ready at once, runs until stopped.
// It boots nothing.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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
bool notifyReady() {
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
    const char msg[] = "READY=1\nSTATUS=running";
    auto sent = sendto(fd, msg, sizeof(msg) - 1, 0, reinterpret_cast<sockaddr*>(&addr),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
    close(fd);
    return sent >= 0;
}

int runUntilStopped(const std::string& what) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    if (!notifyReady()) std::fprintf(stderr, "zaro-runtime: no NOTIFY_SOCKET, running anyway\n");
    std::printf("zaro-runtime: running %s\n", what.c_str());
    std::fflush(stdout);
    while (!stopRequested) pause();
    std::printf("zaro-runtime: stopped %s\n", what.c_str());
    return 0;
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
    return runUntilStopped(all);
}
