#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include <httplib.h>

// The client's address: the peer, or the last address of a trusted proxy's X-Forwarded-For.
std::string forwarded_address(const httplib::Request &req, const std::string &trusted_proxy);
// The address that rate limits and hashes count: the forwarded address as one IPv4 address, or
// one IPv6 /64 (what a single subscriber usually holds).
std::string client_address(const httplib::Request &req, const std::string &trusted_proxy);

// A token bucket per client: `per_minute` submissions, refilled evenly over the minute; 0 lifts
// the limit.
class rate_limiter {
  public:
    explicit rate_limiter(int per_minute) : per_minute_(per_minute) {}

    // True when the client may submit now; otherwise the seconds until it may.
    bool allow(const std::string &client, double *retry_after);

  private:
    using steady = std::chrono::steady_clock;
    struct bucket {
        double tokens;
        steady::time_point last;
    };
    // Clients remembered at once; beyond, newcomers wait until some bucket has refilled.
    static constexpr std::size_t bucket_limit = 100000;
    int per_minute_;
    std::mutex mutex_;
    std::unordered_map<std::string, bucket> buckets_;

    void forget_full(steady::time_point now, double capacity, double refill);
};
