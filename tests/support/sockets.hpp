// The few BSD socket calls the raw test servers use, with Winsock standing in on Windows.
#pragma once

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
inline int close_socket(int fd) { return ::closesocket(static_cast<SOCKET>(fd)); }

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
inline void stop_listening(int fd) { close_socket(fd); }
inline void release_listener(int) {}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

inline int close_socket(int fd) { return ::close(fd); }

inline void start_sockets() {}

inline void stop_listening(int fd) { ::shutdown(fd, SHUT_RDWR); }
inline void release_listener(int fd) { ::close(fd); }
#endif
