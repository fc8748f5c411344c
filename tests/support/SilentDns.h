#pragma once

// A name server that never answers, for the whole test process and every program it starts: the
// process moves into a network namespace and a mount namespace of its own, where the loopback
// interface is up, /etc/resolv.conf names 127.0.0.1 with the resolver's most patient settings,
// and a UDP socket on 127.0.0.1:53 takes every query and answers none. Only the test process
// itself sees any of it, and it all goes when the process ends. Needs root and a process that has
// started no thread yet.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace TestSupport {

class SilentDns {
public:
    // Empty when the namespace stands; otherwise why it could not be made.
    std::string enter() {
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            return failed("unshare of the network and mount namespaces");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return failed("making the mounts private");
        char conf[] = "/tmp/quillo-silent-resolv-XXXXXX";
        const int fd = ::mkstemp(conf);
        if (fd < 0)
            return failed("mkstemp");
        const std::string text = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        const bool mounted = written && ::mount(conf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
        ::unlink(conf); // the bind mount keeps it
        if (!mounted)
            return failed("bind-mounting /etc/resolv.conf");
        if (!loopbackUp())
            return failed("bringing lo up");
        m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_socket < 0 || ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return failed("binding 127.0.0.1:53");
        return std::string();
    }

private:
    static std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

    static bool loopbackUp() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
        request.ifr_flags |= IFF_UP;
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        ::close(fd);
        return up;
    }

    int m_socket = -1; // never read: every query waits unanswered
};

} // namespace TestSupport
