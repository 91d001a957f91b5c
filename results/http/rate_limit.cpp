/*
 * Limits requests with one token bucket per client: it holds up to a minute's allowance, refills
 * continuously and pays one token per admitted request. The address functions derive a client's
 * key from the peer or, behind the trusted proxy, from the last forwarded entry. The buckets share
 * one mutex, and their number is bounded.
 */
#include "results/http/rate_limit.h"

#include <cmath>
#include <cstring>

#include "results/http/http_server.h"

namespace {

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

std::string forwarded_address(const httplib::Request &req, const std::string &trusted_proxy)
{
    std::string address = req.remote_addr;
    if (!trusted_proxy.empty() && address == trusted_proxy && req.has_header("X-Forwarded-For")) {
        // The proxy appends the address it saw last; earlier entries are the client's to forge.
        const std::string forwarded = req.get_header_value("X-Forwarded-For");
        const std::size_t comma = forwarded.rfind(',');
        address = forwarded.substr(comma == std::string::npos ? 0 : comma + 1);
        address.erase(0, address.find_first_not_of(" \t"));
        // For a blank entry the search gives npos, and npos + 1 wraps to 0, leaving an empty
        // string.
        address.erase(address.find_last_not_of(" \t") + 1);
    }
    return address;
}

std::string client_address(const httplib::Request &req, const std::string &trusted_proxy)
{
    return client_key(forwarded_address(req, trusted_proxy));
}

bool rate_limiter::allow(const std::string &client, double *retry_after)
{
    if (per_minute_ <= 0)
        return true;
    // At 30 a minute, refill is 0.5 a second; with 0.2 tokens left the wait is 0.8 / 0.5 = 1.6,
    // rounded up to 2 seconds.
    const double capacity = per_minute_, refill = per_minute_ / 60.0;
    const auto now = steady::now();
    std::lock_guard lock(mutex_);
    // The whole map is scanned only when a new client finds it full; known clients keep their
    // buckets.
    if (buckets_.size() >= bucket_limit && !buckets_.count(client))
        forget_full(now, capacity, refill);
    if (buckets_.size() >= bucket_limit && !buckets_.count(client)) {
        *retry_after = 60;
        return false;
    }
    auto [it, added] = buckets_.try_emplace(client, bucket{capacity, now});
    bucket &b = it->second;
    b.tokens = std::min(capacity, b.tokens + seconds(now - b.last) * refill);
    // Moved on refusal too, or the time just credited would count again at the next call.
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
