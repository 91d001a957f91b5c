/*
 * Holds the arithmetic of medians and percentiles, as functions without shared state.
 * percentile_points thins a sorted list, share_beaten ranks a value against the result, and the
 * two byte functions carry the points to storage and back.
 */
#include "results/view/statistics.h"

#include <algorithm>
#include <cmath>
#include <cstring>

rank_position position_of(double p, std::int64_t count)
{
    // Needs a count of at least 1. The median of 4 values sits at 1.5, so lower is 1 and fraction
    // 0.5.
    const double at = p * static_cast<double>(count - 1);
    const double lower = std::floor(at);
    return {static_cast<std::int64_t>(lower), at - lower};
}

double interpolate(double lower, double upper, double fraction)
{
    return fraction == 0.0 ? lower : lower + (upper - lower) * fraction;
}

std::vector<double> percentile_points(const std::vector<double> &sorted)
{
    const auto n = static_cast<std::int64_t>(sorted.size());
    if (n <= quantile_points)
        return sorted;
    std::vector<double> points;
    points.reserve(quantile_points);
    // Multiplying before the integer division keeps the ranks even and ends exactly on n - 1: 2001
    // values give ranks 0, 2, 4 up to 2000.
    for (std::int64_t k = 0; k < quantile_points; ++k)
        points.push_back(sorted[static_cast<std::size_t>(k * (n - 1) / (quantile_points - 1))]);
    return points;
}

double share_beaten(const std::vector<double> &points, double value, bool lower_is_better)
{
    if (points.empty())
        return 0.0;
    // Both bounds leave equals out: for 2 among 1, 2, 2, 3 the share is 1/4 in either direction.
    const auto below = std::lower_bound(points.begin(), points.end(), value) - points.begin();
    const auto not_above = std::upper_bound(points.begin(), points.end(), value) - points.begin();
    const auto worse =
        lower_is_better ? static_cast<std::ptrdiff_t>(points.size()) - not_above : below;
    return static_cast<double>(worse) / static_cast<double>(points.size());
}

std::string points_bytes(const std::vector<double> &points)
{
    std::string bytes;
    bytes.reserve(points.size() * 8);
    for (double v : points) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (int b = 0; b < 8; ++b)
            bytes += static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return bytes;
}

std::vector<double> points_from_bytes(const std::string &bytes)
{
    std::vector<double> points(bytes.size() / 8);
    for (std::size_t i = 0; i < points.size(); ++i) {
        std::uint64_t bits = 0;
        // Going through unsigned char keeps a negative char from setting the higher bits.
        for (int b = 0; b < 8; ++b)
            bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i * 8 + b]))
                    << (8 * b);
        std::memcpy(&points[i], &bits, sizeof bits);
    }
    return points;
}
