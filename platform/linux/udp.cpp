/*
 * Sends IPv4 UDP datagrams through one socket. ParseIpv4 turns dotted text into a host-order
 * address, and Open makes the socket after closing any socket already held. SendTo and SendEach
 * put one destination into sendmmsg headers, at most eight per call, and report how many datagrams
 * the kernel took.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace platform {

bool ParseIpv4(const std::string& text, std::uint32_t& address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
    // inet_pton gives network byte order; the address is kept in host order and turned back with
    // htonl in SendEach.
    address = ntohl(parsed.s_addr);
    return true;
}

bool UdpSocket::Open(int* error) {
    Close();
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd_.valid() && error) *error = errno;
    return fd_.valid();
}

void UdpSocket::Close() { fd_.reset(); }

bool UdpSocket::SendTo(const Ipv4Endpoint& to, const std::uint8_t* data, std::size_t size) {
    const Datagram datagram{data, size};
    return SendEach(to, &datagram, 1) == 1;
}

std::size_t UdpSocket::SendEach(const Ipv4Endpoint& to, const Datagram* datagrams, std::size_t count) {
    if (!fd_.valid()) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(to.address);
    address.sin_port = htons(to.port);
    constexpr std::size_t kBatch = 8;
    mmsghdr headers[kBatch];
    iovec parts[kBatch];
    std::size_t sent = 0;
    for (std::size_t at = 0; at < count;) {
        const std::size_t n = std::min(count - at, kBatch);
        for (std::size_t i = 0; i < n; ++i) {
            parts[i] = {const_cast<std::uint8_t*>(datagrams[at + i].data), datagrams[at + i].size};
            headers[i] = {};
            headers[i].msg_hdr.msg_name = &address;
            headers[i].msg_hdr.msg_namelen = sizeof address;
            headers[i].msg_hdr.msg_iov = &parts[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        // The call stops at the first datagram that fails; a call that fails at its first
        // skips it.
        const int done = ::sendmmsg(fd_.get(), headers, static_cast<unsigned>(n), MSG_NOSIGNAL);
        if (done > 0) {
            sent += static_cast<std::size_t>(done);
            at += static_cast<std::size_t>(done);
        } else {
            // A failed first datagram is passed over uncounted, so the loop always advances: with
            // 10 datagrams where the third fails, the calls send 2, skip 1, then send the last 7,
            // and 9 is returned.
            ++at;
        }
    }
    return sent;
}

}  // namespace platform
