#pragma once

#include <boost/asio/buffer.hpp>
#include <type_traits>

namespace cg::net {

// The first non-empty buffer of a sequence (or an empty one): a read_some or
// write_some may move fewer bytes than asked, so one buffer is enough.
template <class Buffers>
auto firstNonEmpty(const Buffers& buffers) {
    using Buffer = std::decay_t<decltype(*boost::asio::buffer_sequence_begin(buffers))>;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const Buffer buffer = *it;
        if (buffer.size() != 0) return buffer;
    }
    return Buffer();
}

}  // namespace cg::net
