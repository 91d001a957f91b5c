#pragma once

// A client connection of guarded_server, shared by the server (which serves its requests) and
// the pool of connections (which admits, parks and closes it). Private to results/http/.

#include <chrono>
#include <cstddef>
#include <string>

#include "results/http/http_server.h"

using steady = std::chrono::steady_clock;

// A client connection and what has been received on it but not yet read.
struct guarded_server::connection {
    int sock = -1;
    std::string key; // counted under this client key; empty when not counted per address
    std::string peer, local;
    int peer_port = 0, local_port = 0;
    std::string in; // received bytes; those before `begin` have been read
    std::size_t begin = 0;
    std::size_t scanned = 0;       // the head's blank line has been looked for up to here
    std::size_t head_end = 0;      // once found: the offset just past it
    std::size_t request_end = 0;   // once known: the offset just past the body
    bool continued = false;        // "100 Continue" sent while the body was awaited
    steady::time_point idle_since; // accepted, or its last answer sent
    steady::time_point first_byte; // of the request being received
    steady::time_point linger_until{};
    std::size_t lingered = 0;
    int served = 0;

    bool has_input() const { return begin < in.size(); }
    bool lingering() const { return linger_until != steady::time_point{}; }

    // Whether the received bytes hold a whole head; sets head_end. Each byte is looked at once.
    bool head_complete()
    {
        const std::size_t from = std::max(begin, scanned >= 3 ? scanned - 3 : 0);
        const std::size_t at = in.find("\r\n\r\n", from);
        scanned = in.size();
        if (at == std::string::npos)
            return false;
        head_end = at + 4;
        return true;
    }

    // Drops what has been read, ready for the next request.
    void rewind(steady::time_point now)
    {
        in.erase(0, begin);
        if (in.empty() && in.capacity() > 4096)
            in.shrink_to_fit();
        begin = scanned = head_end = request_end = 0;
        continued = false;
        idle_since = now;
        first_byte = now;
    }
};
