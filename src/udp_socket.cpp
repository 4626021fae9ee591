#include "udp_socket.hpp"

#include <boost/asio/error.hpp>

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

}  // namespace launcher
