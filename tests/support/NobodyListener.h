#pragma once

#include <QtGlobal>

#include <csignal>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kv::test {

// A process of the user nobody listening on ports while it lives: each asked for as an
// address ("127.0.0.1", "0.0.0.0", "::", "127.0.0.2") and a port (0: one the system
// chooses). Forked from this process, which has threads: the child makes system calls only.
class NobodyListener
{
public:
    struct Ask
    {
        const char *address;
        quint16 port = 0;
    };

    ~NobodyListener()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

    // Whether another user id can be taken here: root, and the user nobody.
    static bool available() { return ::geteuid() == 0 && ::getpwnam("nobody"); }
    static uid_t uid() { return ::getpwnam("nobody")->pw_uid; }

    // The ports it holds, in the order asked; 0 where it could not listen.
    std::vector<quint16> listen(const std::vector<Ask> &asks)
    {
        const passwd *nobody = ::getpwnam("nobody");
        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        int told[2];
        if (::pipe(told) != 0)
            return {};
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(told[0]);
            ::alarm(120);
            if (::syscall(SYS_setresgid, gid, gid, gid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
                ::_exit(2);
            for (const Ask &ask : asks) {
                quint16 held = 0;
                sockaddr_storage address{};
                socklen_t length = 0;
                if (std::strchr(ask.address, ':')) {
                    auto *six = reinterpret_cast<sockaddr_in6 *>(&address);
                    six->sin6_family = AF_INET6;
                    six->sin6_port = htons(ask.port);
                    ::inet_pton(AF_INET6, ask.address, &six->sin6_addr);
                    length = sizeof *six;
                } else {
                    auto *four = reinterpret_cast<sockaddr_in *>(&address);
                    four->sin_family = AF_INET;
                    four->sin_port = htons(ask.port);
                    ::inet_pton(AF_INET, ask.address, &four->sin_addr);
                    length = sizeof *four;
                }
                const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
                if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(fd, 4) == 0) {
                    sockaddr_storage bound{};
                    socklen_t boundLength = sizeof bound;
                    ::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength);
                    held = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                                              : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
                }
                (void)::write(told[1], &held, sizeof held);
            }
            for (;;)
                ::pause();
        }
        ::close(told[1]);
        std::vector<quint16> held;
        for (size_t i = 0; i < asks.size(); ++i) {
            quint16 port = 0;
            if (::read(told[0], &port, sizeof port) != sizeof port)
                break;
            held.push_back(port);
        }
        ::close(told[0]);
        return held;
    }

private:
    pid_t m_pid = -1;
};

} // namespace kv::test
