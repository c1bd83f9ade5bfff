// Which local user is on the other end of a loopback TCP connection: the kernel's table of
// sockets (socket diagnostics over netlink) names the owner of the client's socket, which the
// connection's four addresses and ports identify.
#pragma once

#include <cstdint>

namespace zelvor {

class SocketOwners {
  public:
    // The owner of a connection whose local user the kernel did not tell (no socket
    // diagnostics, a client on another machine, not a TCP socket, a client end already closed).
    static constexpr uint32_t kUnknown = UINT32_MAX;

    SocketOwners();
    ~SocketOwners();
    SocketOwners(const SocketOwners &) = delete;
    SocketOwners &operator=(const SocketOwners &) = delete;

    // The user who owns the client's end of the accepted connection `fd`. Not locked: one
    // thread asks (the kernel answers at once; a lost answer is given up after 200 ms).
    uint32_t PeerOwner(int fd);

  private:
    int diag_ = -1;
    uint32_t sequence_ = 0;
};

}  // namespace zelvor
