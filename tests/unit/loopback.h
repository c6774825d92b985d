#pragma once
// Raw client sockets for tests that talk to a live server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace zaro::testing {

// A connected socket to 127.0.0.1:port.
inline int dialLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// A listening socket on a free loopback port; its port in `port`.
inline int listenLoopback(std::string& port) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    EXPECT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd, 4), 0);
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
    port = std::to_string(ntohs(a.sin_port));
    return lfd;
}

// Reads until the peer ends, `want` has arrived (when not empty) or 10 s
// pass without a byte.
inline std::string readUntil(int fd, const std::string& want = "") {
    std::string out;
    char buf[4096];
    while (want.empty() || out.find(want) == std::string::npos) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// True when the peer ends the connection (end of stream or reset) within
// `limit`; false when it stays open that long or sends bytes instead.
inline bool closedWithin(int fd, std::chrono::milliseconds limit) {
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::read(fd, &c, 1) <= 0;
}

}  // namespace zaro::testing
