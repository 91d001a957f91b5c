/*
 * Gives a test its own database: a temporary folder for SQLite, or a new schema in a running
 * PostgreSQL server. The returned object records the folder or schema, and its destructor removes
 * what was recorded.
 */
#include "scratch_database.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "results/storage/database.h"

namespace {

std::atomic<int> g_scratch_count{0};

} // namespace

scratch_database::~scratch_database()
{
    if (!folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    if (!schema.empty()) {
        try {
            open_postgres(std::getenv("KESTRUN_TEST_POSTGRES"))
                ->run_script("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
        } catch (const database_error &) {
        }
    }
}

std::unique_ptr<scratch_database> make_scratch_database(const std::string &engine)
{
    auto db = std::make_unique<scratch_database>();
    db->engine = engine;
    const std::string unique =
        std::to_string(getpid()) + "_" + std::to_string(g_scratch_count.fetch_add(1));
    if (engine == "sqlite") {
        char folder[] = "/tmp/kestrun_results_XXXXXX";
        if (mkdtemp(folder) == nullptr)
            return nullptr;
        db->folder = folder;
        db->location = db->folder + "/results.db";
        return db;
    }
    const char *server = std::getenv("KESTRUN_TEST_POSTGRES");
    if (server == nullptr || *server == '\0')
        return nullptr;
    // Recorded before the schema is created, so that the destructor also runs its cleanup if the
    // next line throws.
    db->schema = "kestrun_test_" + unique;
    open_postgres(server)->run_script("CREATE SCHEMA " + db->schema);
    const std::string base = server;
    // A server URI without a query gets "?options=-csearch_path%3D" and the schema's name, one
    // with a query gets "&"; libpq then resolves unqualified table names in that schema.
    db->location = base + (base.find('?') == std::string::npos ? "?" : "&") +
                   "options=-csearch_path%3D" + db->schema;
    return db;
}
