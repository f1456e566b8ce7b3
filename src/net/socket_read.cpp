/*
 * Reads a socket and learns from the same recvmsg whether input remains: once the kernel's count
 * is switched on, it arrives as control data beside the bytes, and a count of zero sets the empty
 * flag.
 */
#include "net/socket_read.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace cg::net {

void reportInputLeft(int socketFd) {
    const int on = 1;
    (void)::setsockopt(socketFd, IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

Received receive(int socketFd, void* data, std::size_t size) {
    iovec piece{data, size};
    // Aligned because the CMSG macros read the headers in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = 0;
    do n = ::recvmsg(socketFd, &message, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int error = errno;
        // Nothing to read and no end or error pending (either would be the answer).
        return {n, error, error == EAGAIN || error == EWOULDBLOCK};
    }
    bool empty = false;
    // At the end of the stream n is 0 and empty stays false, so an ended connection is not taken
    // for a drained one.
    if (n > 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int left = 0;
                std::memcpy(&left, CMSG_DATA(c), sizeof left);
                empty = left == 0;
            }
        }
    }
    return {n, 0, empty};
}

}  // namespace cg::net
