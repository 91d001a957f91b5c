/*
 * Parses, prints and matches client networks, and answers whether a client is blocked now. Text
 * becomes address bytes in network order plus a prefix length, and matching compares only that
 * many leading bits. block_list keeps parsed blocks in memory and reads the store again under its
 * mutex once they are old enough, so most calls only walk the list. Expiry is tested at each call,
 * so a block ends on time between two reads.
 */
#include "results/http/blocks.h"

#include <arpa/inet.h>

#include <cstring>

#include "results/view/formats.h"

namespace {

// Whether the first `length` bits of a and b agree.
bool same_prefix(const unsigned char *a, const unsigned char *b, int length)
{
    const int whole = length / 8, rest = length % 8;
    if (std::memcmp(a, b, static_cast<std::size_t>(whole)) != 0)
        return false;
    // For a /20, whole is 2 and rest is 4: two bytes are compared in full and the third under the
    // mask 0xf0. When rest is 0 the next byte is not looked at.
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return rest == 0 || ((a[whole] ^ b[whole]) & mask) == 0;
}

// An address alone, IPv4 or IPv6 (IPv4-mapped IPv6 read as its IPv4 address).
bool parse_address(const std::string &text, client_network *out)
{
    if (inet_pton(AF_INET, text.c_str(), out->bytes) == 1) {
        out->v6 = false;
        return true;
    }
    unsigned char v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1)
        return false;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An address under ::ffff:0:0/96 keeps only its last 4 bytes and counts as IPv4, so a client
    // matches an IPv4 block in either spelling.
    out->v6 = std::memcmp(v6, mapped, sizeof mapped) != 0;
    std::memcpy(out->bytes, out->v6 ? v6 : v6 + 12, out->v6 ? 16 : 4);
    return true;
}

} // namespace

bool parse_network(const std::string &text, client_network *out, std::string *reason)
{
    const std::size_t slash = text.find('/');
    client_network n;
    if (!parse_address(text.substr(0, slash), &n)) {
        *reason = "\"" + text + "\" is not an IPv4 or IPv6 address or prefix";
        return false;
    }
    const int widest = n.v6 ? 64 : 32;
    n.length = widest;
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        // At most three digits, checked before the conversion, so std::stoi cannot throw. An IPv6
        // length from 65 to 128 passes here and gets its own reason below.
        if (bits.empty() || bits.size() > 3 ||
            bits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(bits) > (n.v6 ? 128 : 32)) {
            *reason = "\"" + text + "\": the prefix length is not a number of bits";
            return false;
        }
        n.length = std::stoi(bits);
        if (n.length > widest) {
            *reason = "\"" + text +
                      "\": an IPv6 client is known by its /64; block a /64 or a shorter prefix";
            return false;
        }
    }
    client_network zeroed = n;
    std::memset(zeroed.bytes, 0, sizeof zeroed.bytes);
    std::memcpy(zeroed.bytes, n.bytes, static_cast<std::size_t>(n.length / 8));
    if (n.length % 8 != 0)
        zeroed.bytes[n.length / 8] =
            static_cast<unsigned char>(n.bytes[n.length / 8] & (0xff << (8 - n.length % 8)));
    // A bare IPv6 address stands for its /64; a written prefix must be one.
    if (slash != std::string::npos && std::memcmp(zeroed.bytes, n.bytes, n.v6 ? 16 : 4) != 0) {
        *reason = "\"" + text + "\" has bits set beyond its prefix: write " + network_text(zeroed);
        return false;
    }
    *out = zeroed;
    return true;
}

std::string network_text(const client_network &n)
{
    char text[INET6_ADDRSTRLEN];
    if (!inet_ntop(n.v6 ? AF_INET6 : AF_INET, n.bytes, text, sizeof text))
        return "";
    return std::string(text) + "/" + std::to_string(n.length);
}

bool network_holds(const client_network &n, const std::string &client)
{
    // The client's own length is dropped: an IPv6 network has at most 64 bits, and a client's /64
    // gives all of them. A client that does not parse is in no network.
    const std::size_t slash = client.find('/');
    client_network c;
    return parse_address(client.substr(0, slash), &c) && c.v6 == n.v6 &&
           same_prefix(c.bytes, n.bytes, n.length);
}

std::optional<client_block> block_list::blocked(const std::string &client)
{
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t now_ms = now_milliseconds();
    // Held through the database read, so one thread refreshes while the others wait and then use
    // its result.
    std::lock_guard lock(mutex_);
    if (!read_ || now - *read_ >= refresh_every) {
        // Set before the read, so a failing database is asked once per refresh_every and not by
        // every request.
        read_ = now;
        try {
            std::vector<entry> fresh;
            for (client_block &b : store_.client_blocks(now_ms)) {
                client_network n;
                std::string reason;
                if (parse_network(b.network, &n, &reason))
                    fresh.push_back({n, std::move(b)});
            }
            // Replaced only after the whole read succeeded; an exception leaves the old entries
            // complete.
            entries_ = std::move(fresh);
        } catch (const std::exception &error) {
            // The blocks read last stay in force until the database answers again.
            log_.line("cannot read the blocked clients: %s", error.what());
        }
    }
    // The order of the store decides when several networks hold the client. An until_ms of 0 means
    // no end.
    for (const entry &e : entries_)
        if ((e.block.until_ms == 0 || e.block.until_ms > now_ms) &&
            network_holds(e.network, client))
            return e.block;
    return std::nullopt;
}

std::string block_refusal(const client_block &b, const char *what)
{
    return std::string(what) + " from this address are refused by the site's operator" +
           (b.until_ms > 0 ? " until " + iso_time(b.until_ms) : std::string()) + ": " + b.reason;
}
