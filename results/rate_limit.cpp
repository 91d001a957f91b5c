/*
 * Reduces a request to one client name and meters names with token buckets. client_address picks
 * the address and brings its spellings to one form; allow keeps a bucket per name under a mutex
 * and refills it from the time elapsed since its last use, so no timer is needed. forget_full
 * makes room when the table is full.
 */
#include "results/rate_limit.h"

#include <arpa/inet.h>

#include <cmath>
#include <cstring>

namespace {

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

std::string client_address(const httplib::Request &req, const std::string &trusted_proxy)
{
    std::string address = req.remote_addr;
    if (!trusted_proxy.empty() && address == trusted_proxy && req.has_header("X-Forwarded-For")) {
        // The proxy appends the address it saw last; earlier entries are the client's to forge.
        const std::string forwarded = req.get_header_value("X-Forwarded-For");
        const std::size_t comma = forwarded.rfind(',');
        address = forwarded.substr(comma == std::string::npos ? 0 : comma + 1);
        address.erase(0, address.find_first_not_of(" \t"));
        address.erase(address.find_last_not_of(" \t") + 1);
    }
    unsigned char v6[16];
    if (inet_pton(AF_INET6, address.c_str(), v6) == 1) {
        // An IPv4 address mapped into IPv6 is returned as plain IPv4, so both spellings share one
        // name.
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        char text[INET6_ADDRSTRLEN];
        if (std::memcmp(v6, mapped, sizeof mapped) == 0)
            return inet_ntop(AF_INET, v6 + 12, text, sizeof text) ? text : address;
        // Clearing the last 8 bytes makes a whole /64 network one client.
        std::memset(v6 + 8, 0, 8);
        return inet_ntop(AF_INET6, v6, text, sizeof text) ? std::string(text) + "/64" : address;
    }
    return address;
}

bool rate_limiter::allow(const std::string &client, double *retry_after)
{
    // A limit of zero or less turns metering off.
    if (per_minute_ <= 0)
        return true;
    const double capacity = per_minute_, refill = per_minute_ / 60.0;
    const auto now = steady::now();
    std::lock_guard lock(mutex_);
    if (buckets_.size() >= bucket_limit && !buckets_.count(client))
        forget_full(now, capacity, refill);
    // Still full after the sweep: clients with a bucket go on, new ones wait.
    if (buckets_.size() >= bucket_limit && !buckets_.count(client)) {
        *retry_after = 60;
        return false;
    }
    auto [it, added] = buckets_.try_emplace(client, bucket{capacity, now});
    bucket &b = it->second;
    // At 30 a minute, refill is 0.5 tokens a second; with 0.2 tokens left the wait is ceil(0.8 /
    // 0.5) = 2 seconds.
    b.tokens = std::min(capacity, b.tokens + seconds(now - b.last) * refill);
    b.last = now;
    if (b.tokens >= 1.0) {
        b.tokens -= 1.0;
        return true;
    }
    *retry_after = std::ceil((1.0 - b.tokens) / refill);
    return false;
}

// A client whose bucket has refilled is indistinguishable from a new one.
void rate_limiter::forget_full(steady::time_point now, double capacity, double refill)
{
    for (auto it = buckets_.begin(); it != buckets_.end();)
        it = it->second.tokens + seconds(now - it->second.last) * refill >= capacity
                 ? buckets_.erase(it)
                 : std::next(it);
}
