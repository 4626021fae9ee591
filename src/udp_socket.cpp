#include "udp_socket.hpp"

#include <boost/asio/error.hpp>
#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <mswsock.h>
#include <winsock2.h>
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif
#endif

namespace launcher {

void DisableConnReset(boost::asio::ip::udp::socket& socket) {
#ifdef _WIN32
    // Failure only means the reports stay on; the readers cope with them either way.
    for (DWORD code : {static_cast<DWORD>(SIO_UDP_CONNRESET), static_cast<DWORD>(SIO_UDP_NETRESET)}) {
        BOOL report = FALSE;
        DWORD returned = 0;
        ::WSAIoctl(socket.native_handle(), code, &report, sizeof report, nullptr, 0, &returned, nullptr,
                   nullptr);
    }
#else
    (void)socket;
#endif
}

bool IsLostDatagramError(const boost::system::error_code& ec) {
    namespace error = boost::asio::error;
    return ec == error::connection_reset || ec == error::connection_refused || ec == error::network_reset ||
           ec == error::message_size;
}

#ifdef __linux__
namespace {
// One datagram of a recvmmsg or sendmmsg call: its bytes and its address.
void describe(mmsghdr& h, iovec& iov, std::uint8_t* bytes, std::size_t len, void* addr, std::size_t addrLen) {
    iov = {bytes, len};
    h = {};
    h.msg_hdr.msg_iov = &iov;
    h.msg_hdr.msg_iovlen = 1;
    h.msg_hdr.msg_name = addr;
    h.msg_hdr.msg_namelen = static_cast<socklen_t>(addrLen);
}
}  // namespace
#endif

DatagramBatch::DatagramBatch(std::size_t slots, std::size_t slotBytes)
    : slotBytes_(slotBytes), buf_(new std::uint8_t[slots * slotBytes]), sizes_(slots), from_(slots) {
#ifdef __linux__
    hdrs_.resize(slots);
    iovs_.resize(slots);
#endif
}

std::size_t DatagramBatch::ReceiveWaiting(boost::asio::ip::udp::socket& socket, boost::system::error_code& ec) {
    ec.clear();
#ifdef __linux__
    for (std::size_t k = 0; k < Slots(); ++k) {
        describe(hdrs_[k], iovs_[k], buf_.get() + k * slotBytes_, slotBytes_, from_[k].data(), from_[k].capacity());
    }
    int got;
    do {
        got = ::recvmmsg(socket.native_handle(), hdrs_.data(), static_cast<unsigned>(Slots()), MSG_DONTWAIT, nullptr);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        ec.assign(errno, boost::asio::error::get_system_category());
        return 0;
    }
    std::size_t n = 0;
    for (int k = 0; k < got; ++k) {
        auto& h = hdrs_[k];
        // Cannot happen with slots of 64 KiB on IPv4; a cut datagram would be corrupt, so it is
        // dropped, and the slots after it move up.
        if (h.msg_hdr.msg_flags & MSG_TRUNC) {
            ec = boost::asio::error::message_size;
            continue;
        }
        std::size_t dst = n++;
        if (dst != static_cast<std::size_t>(k)) {
            std::copy_n(buf_.get() + k * slotBytes_, h.msg_len, buf_.get() + dst * slotBytes_);
            from_[dst] = from_[k];
        }
        from_[dst].resize(h.msg_hdr.msg_namelen);
        sizes_[dst] = h.msg_len;
    }
    return n;
#else
    // One non-blocking receive per datagram where there is no batch call.
    std::size_t n = 0;
    const bool wasNonBlocking = socket.non_blocking();
    if (!wasNonBlocking) socket.non_blocking(true, ec);
    while (!ec && n < Slots()) {
        std::size_t got = socket.receive_from(slot(n), from_[n], 0, ec);
        if (!ec) sizes_[n++] = got;
    }
    boost::system::error_code ignored;
    if (!wasNonBlocking) socket.non_blocking(false, ignored);
    if (n > 0 && ec == boost::asio::error::would_block) ec.clear();
    return n;
#endif
}

DatagramSender::DatagramSender(std::size_t capacity) : data_(capacity), to_(capacity) {
#ifdef __linux__
    hdrs_.resize(capacity);
    iovs_.resize(capacity);
#endif
}

void DatagramSender::Add(std::span<const std::uint8_t> data, const boost::asio::ip::udp::endpoint& to) {
    data_[count_] = data;
    to_[count_] = to;
    ++count_;
}

std::size_t DatagramSender::sendSome(boost::asio::ip::udp::socket& socket, std::size_t first,
                                     boost::system::error_code& ec) {
#ifdef __linux__
    for (std::size_t k = first; k < count_; ++k) {
        // sendmmsg does not write to the bytes; the header type only has no const.
        describe(hdrs_[k], iovs_[k], const_cast<std::uint8_t*>(data_[k].data()), data_[k].size(), to_[k].data(),
                 to_[k].size());
    }
    int sent;
    do {
        sent = ::sendmmsg(socket.native_handle(), &hdrs_[first], static_cast<unsigned>(count_ - first), MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        ec.assign(errno, boost::asio::error::get_system_category());
        return 0;
    }
    // A short count means the next datagram failed; sending from it again tells its error.
    return static_cast<std::size_t>(sent);
#else
    std::size_t sent = 0;
    for (std::size_t k = first; k < count_; ++k, ++sent) {
        socket.send_to(boost::asio::buffer(data_[k].data(), data_[k].size()), to_[k], 0, ec);
        if (ec) break;
    }
    return sent;
#endif
}

}  // namespace launcher
