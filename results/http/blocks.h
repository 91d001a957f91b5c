#pragma once

// Clients that the operator blocked: networks as the operator writes them, and the list that the
// service checks every submission and report against. The list is read from the database again
// when it is older than a few seconds, so a block made while the service runs (by the operator's
// command, another process) holds within that time, without a restart, on every instance.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "results/log.h"
#include "results/storage/store.h"

struct client_network {
    bool v6 = false;
    unsigned char bytes[16] = {}; // IPv4 in the first 4
    int length = 0;               // prefix bits
};

// "192.0.2.7" (a /32), "192.0.2.0/24", "2001:db8::/48", "2001:db8::1" (its /64). IPv4 takes /0
// to /32; IPv6 /0 to /64, as an IPv6 client is known by its /64. Host bits must be zero in a
// prefix, so that what is blocked is what was written. False with the reason otherwise.
bool parse_network(const std::string &text, client_network *out, std::string *reason);
// The network as stored and shown: "192.0.2.0/24", "2001:db8::/48", "192.0.2.7/32".
std::string network_text(const client_network &n);
// Whether a client as client_address names it ("192.0.2.7", "2001:db8:1:2::/64") is in `n`.
bool network_holds(const client_network &n, const std::string &client);

class block_list {
  public:
    static constexpr std::chrono::seconds refresh_every{2};

    block_list(result_store &store, const service_log &log) : store_(store), log_(log) {}

    // The block in force for this client (the first of its networks that holds it), if any.
    std::optional<client_block> blocked(const std::string &client);

  private:
    struct entry {
        client_network network;
        client_block block;
    };
    result_store &store_;
    const service_log &log_;
    std::mutex mutex_;
    std::vector<entry> entries_;
    std::optional<std::chrono::steady_clock::time_point> read_;
};

// "submissions from this address are refused by the site's operator until …: reason".
std::string block_refusal(const client_block &b, const char *what);
