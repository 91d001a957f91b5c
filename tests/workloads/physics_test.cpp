#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "harness/catalogue.h"
#include "harness/workspace.h"
#include "tests/kernels/test_bodies.h"
#include "tests/support/backend_scope.h"
#include "workloads/inputs.h"
#include "workloads/kernels/kernels.h"
#include "workloads/workloads.h"

namespace {

constexpr std::uint64_t one_step_real = 0xc01a25652589f192ULL;
constexpr std::uint64_t one_step_raw = 0xc01a25652589f18aULL;

// Installs a body set as g_bodies_src and a workspace whose bodies buffer starts as garbage.
class physics_workload : public testing::Test {
  protected:
    std::vector<body> source = make_test_bodies(body_count);
    std::vector<body> work = std::vector<body>(body_count);
    workspace ws{};
    body *saved_source = nullptr;
    backend_scope backend;

    void SetUp() override
    {
        saved_source = g_bodies_src;
        g_bodies_src = source.data();
        std::memset(work.data(), 0x7f, work.size() * sizeof(body));
        ws.bodies = work.data();
    }
    void TearDown() override { g_bodies_src = saved_source; }
    std::uint64_t run(std::int32_t backend, std::uint64_t iterations)
    {
        g_c_backend = backend;
        return run_physics(iterations, &ws);
    }
    bool bodies_equal_source() const
    {
        return std::memcmp(work.data(), source.data(), work.size() * sizeof(body)) == 0;
    }
};

TEST_F(physics_workload, one_step_vectors)
{
    EXPECT_EQ(run(1, 1), one_step_real);
    EXPECT_EQ(run(0, 1), one_step_raw);
}

TEST_F(physics_workload, zero_iterations_copy_the_bodies_and_return_zero)
{
    for (const std::int32_t backend : {0, 1}) {
        std::memset(work.data(), 0x7f, work.size() * sizeof(body));
        EXPECT_EQ(run(backend, 0), 0u) << "suite " << backend;
        EXPECT_TRUE(bodies_equal_source()) << "suite " << backend;
    }
}

TEST_F(physics_workload, every_call_restarts_from_the_source)
{
    for (const std::int32_t backend : {0, 1}) {
        const std::uint64_t first = run(backend, 2);
        const std::vector<body> after_first = work;
        EXPECT_EQ(run(backend, 2), first) << "suite " << backend;
        EXPECT_EQ(std::memcmp(work.data(), after_first.data(), work.size() * sizeof(body)), 0);
        EXPECT_FALSE(bodies_equal_source());
    }
}

// After one step from rest every body has moved by exactly its new velocity times dt (a power of
// two, so the fused and the unfused position update agree), and the checksum is the velocity sum.
TEST_F(physics_workload, one_step_moves_each_body_by_its_velocity)
{
    for (const std::int32_t backend : {0, 1}) {
        const std::uint64_t checksum = run(backend, 1);
        double sum = 0.0;
        for (std::size_t i = 0; i < body_count; ++i) {
            const body &b = work[i];
            const body &s = source[i];
            ASSERT_EQ(b.x, s.x + b.vx * 0.0078125) << i;
            ASSERT_EQ(b.y, s.y + b.vy * 0.0078125) << i;
            ASSERT_EQ(b.z, s.z + b.vz * 0.0078125) << i;
            ASSERT_EQ(b.mass, s.mass) << i;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(b.pad), std::bit_cast<std::uint64_t>(s.pad));
            sum = sum + ((b.vx + b.vy) + b.vz);
        }
        EXPECT_EQ(checksum, std::bit_cast<std::uint64_t>(sum)) << "suite " << backend;
    }
}

// Bodies that all coincide pull on each other with zero force: the softening keeps every division
// finite, and the pair of a body with itself (which the portable path does not skip) adds nothing.
TEST_F(physics_workload, coincident_bodies_stay_at_rest)
{
    for (body &b : source) {
        b.x = 0.25;
        b.y = -0.5;
        b.z = 0.125;
    }
    for (const std::int32_t backend : {0, 1}) {
        EXPECT_EQ(run(backend, 1), 0u) << "suite " << backend;
        EXPECT_TRUE(bodies_equal_source()) << "suite " << backend;
    }
}

TEST(physics_kernel, nothing_to_do_returns_zero_and_leaves_the_bodies)
{
    struct work_case {
        std::uint64_t count;
        std::uint64_t steps;
    };
    // A single body feels no force, so it never moves.
    const work_case cases[] = {{0, 0}, {0, 5}, {17, 0}, {1, 1}, {1, 5}};
    for (const auto &c : cases) {
        std::vector<body> bodies = make_test_bodies(17);
        const std::vector<body> before = bodies;
        EXPECT_EQ(kr_physics(bodies.data(), c.count, c.steps), 0u)
            << "count " << c.count << ", steps " << c.steps;
        EXPECT_EQ(std::memcmp(bodies.data(), before.data(), bodies.size() * sizeof(body)), 0)
            << "count " << c.count << ", steps " << c.steps;
    }
}

} // namespace
