#pragma once

#include <sys/types.h>

#include <cstddef>

namespace cg::net {

// Asks the kernel to tell, with every read from this TCP socket, how much
// input it still holds (TCP_INQ). Without it (not TCP, an old kernel) reads
// work as before and never report the socket empty.
void reportInputLeft(int socketFd);

// What one recv came to.
struct Received {
    ssize_t bytes;  // as recv returns it; -1 with `error` set
    int error;
    // Nothing is left to read: no bytes, no end of stream (the kernel counts
    // a received FIN as input left), as the kernel said with the read itself.
    bool empty;
};

// A recv that also says whether the socket is empty after it (see
// reportInputLeft), so that a reader can wait instead of trying again.
Received receive(int socketFd, void* data, std::size_t size);

}  // namespace cg::net
