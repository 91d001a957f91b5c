#pragma once

#include <memory>
#include <string>

// A database of its own for one test, removed afterwards: an SQLite file in a new folder, or a
// new schema in the PostgreSQL server that KESTRUN_TEST_POSTGRES names (a libpq URI).
struct scratch_database {
    std::string engine;
    std::string location; // for --db and result_store
    std::string folder;   // SQLite
    std::string schema;   // PostgreSQL
    ~scratch_database();
};

// Null when the engine is "postgres" and no server is named.
std::unique_ptr<scratch_database> make_scratch_database(const std::string &engine);

// For GTEST_SKIP: why the PostgreSQL tests cannot run here.
inline constexpr const char *postgres_missing =
    "KESTRUN_TEST_POSTGRES is not set (test.sh starts a server and sets it)";
