#pragma once
// IPv4 UDP datagrams: the OSC output's socket.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/owned_fd.h"

namespace platform {

struct Ipv4Endpoint {
    std::uint32_t address = 0;  // host byte order
    std::uint16_t port = 0;
};

struct Datagram {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// Dotted IPv4 text ("127.0.0.1") only; false for anything else.
bool ParseIpv4(const std::string& text, std::uint32_t& address);

class UdpSocket {
public:
    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket() { Close(); }

    // A new IPv4 datagram socket (the old one is closed first); error receives errno.
    bool Open(int* error = nullptr);
    void Close();
    bool is_open() const { return fd_.valid(); }
    // One datagram; true when the send call reported no error.
    bool SendTo(const Ipv4Endpoint& to, const std::uint8_t* data, std::size_t size);
    // The datagrams in order, as few calls as the system allows; one that fails is skipped
    // and the rest still go. How many were sent.
    std::size_t SendEach(const Ipv4Endpoint& to, const Datagram* datagrams, std::size_t count);

private:
    OwnedFd fd_;
};

}  // namespace platform
