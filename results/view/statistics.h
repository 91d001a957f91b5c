#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How one figure spreads over a group of verified runs. Quartiles and median interpolate
// linearly between neighbouring ranks (the median of an even count is the mean of the middle
// two).
struct spread {
    std::int64_t runs = 0; // 0: no verified run in the group
    double minimum = 0.0;
    double lower_quartile = 0.0;
    double median = 0.0;
    double upper_quartile = 0.0;
    double maximum = 0.0;
};

// The fractional rank p (0 to 1) of `count` sorted values as the two ranks around it and the
// weight of the upper one.
struct rank_position {
    std::int64_t lower;
    double fraction;
};
rank_position position_of(double p, std::int64_t count);
double interpolate(double lower, double upper, double fraction);

// What a percentile is taken against: every value of a figure when there are at most
// `quantile_points` of them, otherwise the values at `quantile_points` evenly spaced ranks
// from the smallest to the largest, sorted either way.
inline constexpr std::int64_t quantile_points = 1001;
std::vector<double> percentile_points(const std::vector<double> &sorted);

// The share (0 to 1) of the runs behind `points` whose figure is worse than `value`: smaller,
// or larger where lower is better. A run is not faster than itself or its equals, so the best of
// 100 runs beats 0.99 of them and a run alone beats none.
double share_beaten(const std::vector<double> &points, double value, bool lower_is_better);

// The points as stored: little-endian IEEE doubles, whatever the host.
std::string points_bytes(const std::vector<double> &points);
std::vector<double> points_from_bytes(const std::string &bytes);
