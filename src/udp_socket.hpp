// Helpers for the launcher's UDP sockets (the relay's two local endpoints and the peer-to-peer
// socket): keeping a socket alive through the error reports that a lost datagram can cause.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace launcher {

// On Windows a send that draws an ICMP "port unreachable" (or "TTL expired") makes a later
// receive on the same socket fail. Switches those reports off for `socket`, which must be open.
// Does nothing elsewhere.
void DisableConnReset(boost::asio::ip::udp::socket& socket);

// True for a receive error that stands for one lost datagram and leaves the socket usable: a
// connection reset or refused report (an ICMP answer to an earlier send), a network reset, or a
// datagram larger than the receive buffer. A reader treats it as a lost datagram and reads on.
bool IsLostDatagramError(const boost::system::error_code& ec);

}  // namespace launcher
