// The options every TCP connection of this process runs with, whichever end opened it: no
// Nagle delay (answers and commands are small and go out whole), and keep-alive probes after
// 15 s of silence, every 15 s, so that a peer that vanished without a word is noticed. Set by
// the HTTP server on each accepted socket and by the MySQL client on each connection it opens.
// Failures are ignored: the connection works without them, only less well.
#pragma once

#include <asio/ip/tcp.hpp>

namespace net {

inline constexpr int kKeepAliveSeconds = 15;

void ConfigureConnection(asio::ip::tcp::socket& socket);

}  // namespace net
