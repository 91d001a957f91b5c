/*
 * Runs the service inside the test process, for tests parameterised by database engine. SetUp
 * makes the scratch database, start serves it on a port that the system picks, and the helpers ask
 * over HTTP through that port. A test calls start itself, after adjusting the settings and before
 * using the helpers.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "results/service.h"

#include "http_client.h"
#include "scratch_database.h"

inline const std::string submissions = "/kestrun/api/v1/submissions";

// A service on a free loopback port with a database of its own; every route lives under the
// path of its public URL, /kestrun.
class service_fixture : public ::testing::TestWithParam<const char *> {
  protected:
    // Declared before the service and so destroyed after it: the service ends before its database
    // is removed.
    std::unique_ptr<scratch_database> db;
    service_handle service;
    int port = 0;

    void SetUp() override
    {
        db = make_scratch_database(GetParam());
        if (!db)
            GTEST_SKIP() << postgres_missing;
    }

    static service_config settings()
    {
        service_config c;
        c.listen_port = 0;
        c.public_url = "http://results.test/kestrun";
        c.workers = 1;
        c.submissions_per_minute = 0;
        c.quiet = true;
        c.http.threads = 8;
        c.http.io_timeout = std::chrono::milliseconds(2000);
        c.http.request_timeout = std::chrono::milliseconds(5000);
        c.http.keep_alive = std::chrono::milliseconds(500);
        return c;
    }

    void start(service_config c = settings())
    {
        c.database = db->location;
        std::string error;
        service = start_service(c, &error);
        ASSERT_TRUE(service) << error;
        port = service_port(*service);
    }

    // The same database served again with `id` as the reference run of the headline figures.
    void restart_with_reference(std::int64_t id)
    {
        // The running service ends before the new one opens the same database; start then records
        // the port afresh, since it may differ.
        service.reset();
        service_config c = settings();
        c.reference_run = id;
        start(c);
    }

    nlohmann::json get_json(const std::string &target)
    {
        const http_answer a = http_get(port, target);
        EXPECT_EQ(a.status, 200) << target << ": " << a.body;
        return a.status == 200 ? nlohmann::json::parse(a.body) : nlohmann::json();
    }

    // Polls the result until its verification has ended.
    nlohmann::json verdict_of(std::int64_t id)
    {
        // After 300 seconds the last answer is returned even if still pending, so the caller's
        // check of the state fails instead of the test hanging.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        for (;;) {
            nlohmann::json r = get_json("/kestrun/api/v1/results/" + std::to_string(id));
            if (r.is_null() || r["state"] != "pending" ||
                std::chrono::steady_clock::now() > give_up)
                return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Sees at most 1000 results, the highest limit that the list accepts.
    std::int64_t count_results()
    {
        return static_cast<std::int64_t>(
            get_json("/kestrun/api/v1/results?state=any&limit=1000")["results"].size());
    }
};

// Reads the digits after the last slash: a result_url ending in "/r/17" gives 17.
inline std::int64_t id_of(const nlohmann::json &answer)
{
    const std::string url = answer["result_url"];
    return std::stoll(url.substr(url.rfind('/') + 1));
}
