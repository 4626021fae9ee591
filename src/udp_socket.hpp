// Helpers for the launcher's UDP sockets (the relay's two local endpoints and the peer-to-peer
// socket): keeping a socket alive through the error reports that a lost datagram can cause, and
// moving many datagrams per system call on the relay's hot path.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#ifdef __linux__
#include <sys/socket.h>
#endif

namespace launcher {

// On Windows a send that draws an ICMP "port unreachable" (or "TTL expired") makes a later
// receive on the same socket fail. Switches those reports off for `socket`, which must be open.
// Does nothing elsewhere.
void DisableConnReset(boost::asio::ip::udp::socket& socket);

// True for a receive error that stands for one lost datagram and leaves the socket usable: a
// connection reset or refused report (an ICMP answer to an earlier send), a network reset, or a
// datagram larger than the receive buffer. A reader treats it as a lost datagram and reads on.
bool IsLostDatagramError(const boost::system::error_code& ec);

// Receive slots for the datagrams that wait on a socket at once. A reader waits until the socket
// is readable and takes whatever waits with ReceiveWaiting: one system call for the lot where
// the system offers one (recvmmsg).
class DatagramBatch {
public:
    // `slots` buffers of `slotBytes` each; the memory is reserved, not touched.
    DatagramBatch(std::size_t slots, std::size_t slotBytes);

    std::size_t Slots() const { return sizes_.size(); }
    std::span<const std::uint8_t> Data(std::size_t slot) const {
        return {buf_.get() + slot * slotBytes_, sizes_[slot]};
    }
    const boost::asio::ip::udp::endpoint& From(std::size_t slot) const { return from_[slot]; }

    // Fills slots 0, 1, ... with the datagrams already waiting on `socket`, without waiting;
    // returns how many. Nothing waiting is 0 with `ec` would_block; an error after at least one
    // datagram is left for the next receive to report; a datagram cut short by its slot is
    // dropped and reported as message_size beside the others.
    std::size_t ReceiveWaiting(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec);

private:
    boost::asio::mutable_buffer slot(std::size_t i) { return {buf_.get() + i * slotBytes_, slotBytes_}; }

    std::size_t slotBytes_;
    std::unique_ptr<std::uint8_t[]> buf_;  // left uninitialised: a page is touched only when a datagram needs it
    std::vector<std::size_t> sizes_;
    std::vector<boost::asio::ip::udp::endpoint> from_;
#ifdef __linux__
    std::vector<mmsghdr> hdrs_;
    std::vector<iovec> iovs_;
#endif
};

// Datagrams queued for one socket and sent together: one system call for the lot where the
// system offers one (sendmmsg). Sends never wait: a datagram that does not fit into the socket
// buffer fails with would_block, like any other failed send.
class DatagramSender {
public:
    explicit DatagramSender(std::size_t capacity);

    bool Empty() const { return count_ == 0; }
    bool Full() const { return count_ == data_.size(); }
    std::size_t Size(std::size_t i) const { return data_[i].size(); }
    // Queues one datagram; `data` must stay valid until Flush. The queue must not be full.
    void Add(std::span<const std::uint8_t> data, const boost::asio::ip::udp::endpoint& to);

    // Sends the queued datagrams in order and empties the queue. `done(i, ec)` is called for
    // each, in order, once its outcome is known (`ec` is empty on success).
    template <class Done>
    void Flush(boost::asio::ip::udp::socket& socket, Done&& done) {
        std::size_t i = 0;
        while (i < count_) {
            boost::system::error_code ec;
            std::size_t sent = sendSome(socket, i, ec);
            if (sent == 0 && !ec) ec = boost::asio::error::would_block;  // never spin on a call that sent nothing
            for (std::size_t k = 0; k < sent; ++k) done(i + k, boost::system::error_code());
            i += sent;
            if (ec) done(i++, ec);  // the first datagram that did not go
        }
        count_ = 0;
    }

private:
    // Sends datagrams from `first` on; returns how many went before the first failure, whose
    // error is then in `ec`.
    std::size_t sendSome(boost::asio::ip::udp::socket& socket, std::size_t first, boost::system::error_code& ec);

    std::size_t count_ = 0;
    std::vector<std::span<const std::uint8_t>> data_;
    std::vector<boost::asio::ip::udp::endpoint> to_;
#ifdef __linux__
    std::vector<mmsghdr> hdrs_;
    std::vector<iovec> iovs_;
#endif
};

}  // namespace launcher
