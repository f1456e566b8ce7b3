#include "ws/frame_reader.hpp"

#include <algorithm>
#include <cstring>

#include "common/utf8.hpp"

namespace cg::ws {

FrameReader::FrameReader(Role role, std::size_t smallCapacity, std::uint64_t maxMessage)
    : role_(role), small_(std::max<std::size_t>(smallCapacity, 256)), maxMessage_(maxMessage) {}

void FrameReader::preload(std::string_view bytes) {
    // Goes through the same path as socket data. prepare() leaves some room each time, so the loop
    // ends even when the bytes need several rounds.
    while (!bytes.empty()) {
        auto space = prepare();
        const std::size_t n = std::min(space.size(), bytes.size());
        std::memcpy(space.data(), bytes.data(), n);
        commit(n);
        bytes.remove_prefix(n);
    }
}

// Moves the live bytes (the message being assembled, then the unparsed bytes)
// to the front of a buffer of `capacity` bytes, which is a new one when the
// capacity differs from the current one.
void FrameReader::relocate(std::size_t capacity) {
    std::unique_ptr<char[]> fresh;
    char* dst = buf_.get();
    if (capacity != cap_ || !buf_) {
        fresh = std::make_unique_for_overwrite<char[]>(capacity);
        dst = fresh.get();
    }
    std::size_t pos = kHeadroom;
    if (assembling_) {
        const std::size_t len = msgEnd_ - msgStart_;
        // The message must move before the raw bytes. It lies in front of them and only moves
        // down, so an in-place move cannot overwrite unparsed input.
        if (len) std::memmove(dst + pos, buf_.get() + msgStart_, len);
        msgStart_ = pos;
        msgEnd_ = pos + len;
        pos += len;
    }
    const std::size_t raw = wpos_ - rpos_;
    if (raw) std::memmove(dst + pos, buf_.get() + rpos_, raw);
    rpos_ = pos;
    wpos_ = pos + raw;
    if (fresh) {
        // The old buffer is released only now, after both parts have been copied out of it.
        buf_ = std::move(fresh);
        cap_ = capacity;
    }
}

std::span<char> FrameReader::prepare() {
    if (!buf_) {
        buf_ = std::make_unique_for_overwrite<char[]>(small_);
        cap_ = small_;
        rpos_ = wpos_ = kHeadroom;
    }
    // Nothing is held between messages: start again at the front.
    if (!assembling_ && !inPayload_ && rpos_ == wpos_) rpos_ = wpos_ = kHeadroom;
    // Reading into a sliver of free space would cost a system call per few bytes.
    const std::size_t minFree = small_ / 4;
    if (cap_ - wpos_ < minFree) {
        const std::size_t live = (assembling_ ? msgEnd_ - msgStart_ : 0) + (wpos_ - rpos_);
        const std::size_t needed = kHeadroom + live + minFree;
        if (needed <= cap_ && live <= cap_ / 2) {
            relocate(cap_);  // compact in place
        } else {
            // Grows only when the buffer is at least half full of bytes that
            // really arrived: a length field alone never reserves memory.
            relocate(std::max(cap_ * 2, needed));
        }
    }
    // The rest of a large message is read up to its end and no further: the
    // next message then starts at the front of the buffer instead of behind
    // this one, where it would have to be moved down once this one is handed
    // out.
    std::size_t room = cap_ - wpos_;
    if (inPayload_ && frameFin_ && frameRemaining_ >= minFree && frameRemaining_ < room)
        room = static_cast<std::size_t>(frameRemaining_);
    return {buf_.get() + wpos_, room};
}

// The clamp keeps wpos_ within the buffer even if the count is too large.
void FrameReader::commit(std::size_t n) { wpos_ += std::min(n, cap_ - wpos_); }

ReadEvent FrameReader::violation(std::string reason) {
    ReadEvent ev;
    ev.kind = ReadEvent::Kind::Violation;
    ev.reason = std::move(reason);
    return ev;
}

ReadEvent FrameReader::next() {
    for (;;) {
        if (inPayload_) {
            char* base = buf_.get();
            const std::size_t avail = wpos_ - rpos_;
            const std::size_t n = frameRemaining_ < avail ? static_cast<std::size_t>(frameRemaining_) : avail;
            if (n) {
                // Later frames of a message move down over the headers between them.
                if (frameMasked_)
                    maskCopy(base + msgEnd_, base + rpos_, n, frameKey_, maskOffset_);
                else if (msgEnd_ != rpos_)
                    std::memmove(base + msgEnd_, base + rpos_, n);
                msgEnd_ += n;
                rpos_ += n;
                frameRemaining_ -= n;
                maskOffset_ = (maskOffset_ + n) & 3;
            }
            if (frameRemaining_ > 0) return {};
            inPayload_ = false;
            if (frameFin_) {
                assembling_ = false;
                ReadEvent ev;
                ev.kind = ReadEvent::Kind::Message;
                ev.type = msgType_;
                ev.payload = {base + msgStart_, msgEnd_ - msgStart_};
                ev.headroom = msgStart_;
                lastMessage_ = ev.payload.size();
                return ev;
            }
            continue;
        }

        if (!buf_) return {};
        char* base = buf_.get();
        const auto h = parseFrameHeader(base + rpos_, wpos_ - rpos_);
        if (!h) return {};

        std::string reasons;
        auto add = [&reasons](std::string_view r) {
            if (!reasons.empty()) reasons += ", ";
            reasons += r;
        };
        if (h->rsv & 4) add("RSV1 set");
        if (h->rsv & 2) add("RSV2 set");
        if (h->rsv & 1) add("RSV3 set");
        switch (static_cast<Opcode>(h->opcode)) {
            case Opcode::Close:
            case Opcode::Ping:
            case Opcode::Pong:
                if (h->length > kMaxControlPayload) add("len > 125 for control");
                if (!h->fin) add("FIN not set on control");
                break;
            case Opcode::Text:
            case Opcode::Binary:
                if (expectContinuation_) add("data before FIN");
                break;
            case Opcode::Continuation:
                if (!expectContinuation_) add("continuation after FIN");
                break;
            default:
                add("bad opcode " + std::to_string(h->opcode));
        }
        if (h->masked != (role_ == Role::Server)) add("bad MASK");
        // RFC 6455 5.2: the most significant bit of a 64-bit length must be 0.
        if (h->length >> 63) add("len >= 2^63");
        if (!reasons.empty()) return violation(std::move(reasons));

        if (h->isControl()) {
            const std::size_t len = static_cast<std::size_t>(h->length);
            if (wpos_ - rpos_ < h->size + len) return {};
            char* payload = base + rpos_ + h->size;
            if (h->masked) maskInPlace(payload, len, h->key);
            rpos_ += h->size + len;
            ReadEvent ev;
            ev.payload = {payload, len};
            switch (static_cast<Opcode>(h->opcode)) {
                case Opcode::Ping:
                    ev.kind = ReadEvent::Kind::Ping;
                    return ev;
                case Opcode::Pong:
                    ev.kind = ReadEvent::Kind::Pong;
                    return ev;
                default:
                    break;
            }
            ev.kind = ReadEvent::Kind::Close;
            // RFC 6455 5.5.1: a close body starts with a two-byte code, so a
            // body of one byte is malformed, not a close without a code.
            if (len == 1) return violation("len = 1 for close");
            ev.closeCode = 1005;  // no status code present
            ev.payload = {};
            if (len >= 2) {
                const auto* p = reinterpret_cast<const unsigned char*>(payload);
                ev.closeCode = (p[0] << 8) | p[1];
                if (!isValidReceivedCloseCode(ev.closeCode))
                    return violation("bad close code " + std::to_string(ev.closeCode));
                ev.payload = {payload + 2, len - 2};
                if (!isValidUtf8({ev.payload.data(), ev.payload.size()}))
                    return violation("invalid utf8 payload in close frame");
            }
            return ev;
        }

        const std::uint64_t assembled =
            h->opcode == static_cast<std::uint8_t>(Opcode::Continuation) ? msgEnd_ - msgStart_ : 0;
        if (h->length > maxMessage_ - assembled) {
            ReadEvent ev;
            ev.kind = ReadEvent::Kind::TooBig;
            return ev;
        }
        rpos_ += h->size;
        if (h->opcode != static_cast<std::uint8_t>(Opcode::Continuation)) {
            msgType_ = static_cast<MessageType>(h->opcode);
            msgStart_ = msgEnd_ = rpos_;
            assembling_ = true;
        }
        expectContinuation_ = !h->fin;
        inPayload_ = true;
        frameFin_ = h->fin;
        frameMasked_ = h->masked;
        frameKey_ = h->key;
        maskOffset_ = 0;
        frameRemaining_ = h->length;
    }
}

void FrameReader::releaseIdleBuffer() {
    // Does nothing in mid-message. A finished message's payload still lies in the buffer, so the
    // caller must be done with it before calling this.
    if (!buf_ || assembling_ || inPayload_) return;
    const std::size_t live = wpos_ - rpos_;
    if (live == 0) {
        buf_.reset();
        cap_ = 0;
        rpos_ = wpos_ = 0;
        return;
    }
    // Part of a next frame may already be here, so the buffer only shrinks, and only if those
    // bytes and the headroom fit the small size.
    if (cap_ > small_ && kHeadroom + live <= small_) relocate(small_);
}

}  // namespace cg::ws
