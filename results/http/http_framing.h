#pragma once

// How a request's head is read before the library sees it: where the request ends, and every way
// in which this server and a proxy in front of it could disagree about that.

#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

// One spelling per address: IPv4-mapped IPv6 as IPv4, IPv6 as inet_ntop writes it, or with
// `prefix_64` as its /64.
std::string canonical_address(const std::string &address, bool prefix_64);

// 0 when the request may be served, else the status that refuses it.
int refusal_status(const httplib::Request &req, std::size_t body_limit);

// What the polling thread reads of a head: the length of the body to wait for (0 when absent or
// not a number), and whether the client waits for "100 Continue" before sending it. Read as the
// library reads headers (lines ending in CRLF, escapes in values decoded), so that both agree on
// where the request ends; refusal_status judges the rest.
struct framing {
    std::size_t length = 0;
    bool expects_continue = false;
};
framing framing_of(std::string_view head);
