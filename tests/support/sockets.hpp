// The few BSD socket calls the raw test servers use, with Winsock standing in on Windows.
#pragma once

#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#define MSG_NOSIGNAL 0
#define MSG_DONTWAIT 0  // only used after poll() said a byte is there
#define SOCK_CLOEXEC 0
#define SHUT_RDWR SD_BOTH
#define SHUT_WR SD_SEND

// Socket handles fit an int (Windows keeps them below 2^32 for such code).
inline int accept4(int fd, sockaddr* address, socklen_t* length, int) {
    return static_cast<int>(::accept(static_cast<SOCKET>(fd), address, length));
}
inline int poll(pollfd* fds, unsigned long count, int timeout_ms) {
    return ::WSAPoll(fds, count, timeout_ms);
}
inline int close_socket(int fd) {
    return ::closesocket(static_cast<SOCKET>(fd));
}

// Winsock wants one WSAStartup before the first socket.
inline void start_sockets() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// Wakes a thread blocked in accept() on a listening socket; release_listener() then frees it
// once that thread is gone. shutdown() does not wake accept() on Windows, closing does.
inline void stop_listening(int fd) {
    close_socket(fd);
}
inline void release_listener(int) {}

// Waits until fd takes more bytes; false once the peer is gone or the socket was closed by
// another thread (a blocked send() would never notice either under Wine). The piece size keeps
// each send() short.
constexpr std::size_t SEND_PIECE = 16384;
inline bool wait_writable(int fd) {
    for (;;) {
        pollfd p{};
        p.fd = static_cast<SOCKET>(fd);
        p.events = POLLOUT;
        const int ready = ::WSAPoll(&p, 1, 100);
        if (ready < 0 || (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0))
            return false;
        if (ready > 0) return true;
    }
}

// Ends a connection another thread may be blocked on (in send() or recv()). Winsock wakes such a
// call only when the socket is closed; fd is then -1.
inline void abort_connection(int& fd) {
    close_socket(fd);
    fd = -1;
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

inline int close_socket(int fd) {
    return ::close(fd);
}

inline void start_sockets() {}

inline void stop_listening(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}
inline void release_listener(int fd) {
    ::close(fd);
}

inline void abort_connection(int& fd) {
    ::shutdown(fd, SHUT_RDWR);
}

constexpr std::size_t SEND_PIECE = static_cast<std::size_t>(-1);
inline bool wait_writable(int) {
    return true;
}
#endif
