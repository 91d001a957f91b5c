/*
 * Turns the table of column descriptions into the SQL pieces that write and read a stored result,
 * and into the CSV of results. The functions walk result_columns from front to back and skip
 * entries whose relevant pointer is null, so order alone ties a placeholder to its value, a
 * selected position to its decoder and a heading to its field. On the way in, the insert head, the
 * placeholders and the values share one filter; on the way out, the select list, its count and
 * decode_result share another. The SQL strings are built on first use and kept.
 */
#include "results/storage/columns.h"

#include <cstdio>
#include <cstdlib>

#include "results/view/escape.h"
#include "results/view/formats.h"
#include "results/view/machine.h"
#include "results/view/paths.h"

namespace {

// Shared by the stored figures and the CSV, so both show a number alike: 0.1 becomes
// 0.10000000000000001, while 2.5 stays 2.5.
std::string number_text(double v)
{
    // The longest finite number takes 24 characters, as in -1.2345678901234567e-300, plus the
    // terminator, so nothing is cut off.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// The 44 display figures as a JSON array in document order.
std::string figures_text(const submission &s)
{
    // No blank goes before a comma or the closing bracket, because read_figures expects the
    // separator directly after each number.
    std::string out = "[";
    for (int i = 0; i < figure_count; ++i)
        out += (i == 0 ? "" : ",") + number_text(s.results[i].display_metric);
    return out + "]";
}

// The figures column back into the measurements; a malformed column leaves them at 0.
void read_figures(const std::string &text, submission *s)
{
    // Walks the text with one pointer. For "[1.5,2]" it passes the bracket, reads 1.5 up to the
    // comma, then 2 up to the closing bracket, and stops at the terminator because no number
    // follows.
    const char *p = text.c_str();
    // An empty text, which is also what a NULL column gives, ends here: its first character is the
    // terminator.
    if (*p++ != '[')
        return;
    // At most figure_count numbers are taken, so a longer column cannot write past the results.
    for (int i = 0; i < figure_count; ++i) {
        char *end = nullptr;
        s->results[i].display_metric = std::strtod(p, &end);
        // strtod leaves end at p when it finds no number. On either fault the figures already read
        // stay, and the later ones keep what they held before the call.
        if (end == p || (*end != ',' && *end != ']'))
            return;
        // Steps over one separator. After a closing bracket p is at most on the terminator, so the
        // next round still reads inside the text.
        p = end + 1;
    }
}

using rows_t = const sql_rows &;
using row_t = result_row &;
using csv_out = std::string &;

} // namespace

// clang-format off
const std::vector<result_column> result_columns = {
    {"id", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.id = s.integer(r, c); },
     "id", [](const result_row &o, const std::string &, csv_out out) { out += std::to_string(o.id); }},
    {"", false, nullptr, nullptr,
     "result_url", [](const result_row &o, const std::string &url, csv_out out) {
         // This field has no column behind it: the link is put together from the public address
         // and the run's path, and the empty name and null functions keep the entry out of the
         // SQL.
         out += csv_field(url + run_path(o.id)); }},
    {"received_ms", false, [](const new_result &n) -> sql_value { return n.received_ms; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.received_ms = s.integer(r, c); },
     "received", [](const result_row &o, const std::string &, csv_out out) { out += iso_time(o.received_ms); }},
    {"client_hash", false, [](const new_result &n) -> sql_value { return sql_bytes{n.client_hash}; },
     nullptr, nullptr, nullptr},
    {"claim_hash", false, [](const new_result &n) -> sql_value { return sql_bytes{n.claim_hash}; },
     nullptr, nullptr, nullptr},
    {"document_hash", false, [](const new_result &n) -> sql_value { return sql_bytes{n.document_hash}; },
     nullptr, nullptr, nullptr},
    {"state", false, [](const new_result &n) -> sql_value { return std::string(verify_state_name(n.decided.state)); },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.state = verify_state_named(s.text(r, c)); },
     "state", [](const result_row &o, const std::string &, csv_out out) { out += shown_state(o); }},
    {"simd_kernel", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.simd_kernel = s.text(r, c); },
     "extended_instructions_kernel", [](const result_row &o, const std::string &, csv_out out) { out += csv_field(o.simd_kernel); }},
    {"verdict_row", false, [](const new_result &n) -> sql_value { return n.decided.row; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.verdict_row = figure_name_of_stored(s.text(r, c)); }, nullptr, nullptr},
    {"verdict_reason", false, [](const new_result &n) -> sql_value { return n.decided.reason; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.verdict_reason = s.text(r, c); }, nullptr, nullptr},
    {"verified_ms", false, [](const new_result &n) -> sql_value {
         // A result that is already decided when it is stored counts as verified at the time it
         // was received. A pending one stores NULL, which reads back as 0, until finish_job writes
         // the time of its verdict.
         return n.decided.state == verify_state::pending ? sql_value(nullptr) : sql_value(n.received_ms); },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.verified_ms = s.integer(r, c); }, nullptr, nullptr},
    {"verify_cpu_ms", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) {
         // finish_job stores whole milliseconds and drops the fraction, so 1.2345 seconds are
         // stored as 1234 and come back as 1.234.
         o.verify_cpu_seconds = static_cast<double>(s.integer(r, c)) / 1000.0; }, nullptr, nullptr},
    {"workload_suite", false, [](const new_result &n) -> sql_value { return n.fields.workload_suite; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.workload_suite = s.text(r, c); },
     "workload_suite", [](const result_row &o, const std::string &, csv_out out) { out += csv_field(o.fields.workload_suite); }},
    {"version", false, [](const new_result &n) -> sql_value { return n.fields.version; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.version = s.text(r, c); },
     "version", [](const result_row &o, const std::string &, csv_out out) { out += csv_field(o.fields.version); }},
    {"cpu", false, [](const new_result &n) -> sql_value { return n.fields.cpu; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.cpu = s.text(r, c); },
     "cpu", [](const result_row &o, const std::string &, csv_out out) { out += csv_field(o.fields.cpu); }},
    {"model", false, [](const new_result &n) -> sql_value { return n.fields.model; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.model = s.text(r, c); },
     "model", [](const result_row &o, const std::string &, csv_out out) {
         // When the model is not stated nothing is appended, but append_result_csv has already
         // written the comma, so the later fields stay under their headings.
         if (stated(o.fields).model) out += csv_field(o.fields.model); }},
    {"cpu_cores", false, [](const new_result &n) -> sql_value { return n.fields.cpu_cores; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.cpu_cores = s.integer(r, c); },
     "cpu_cores", [](const result_row &o, const std::string &, csv_out out) { out += std::to_string(o.fields.cpu_cores); }},
    {"cpu_threads", false, [](const new_result &n) -> sql_value { return n.fields.cpu_threads; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.cpu_threads = s.integer(r, c); },
     "cpu_threads", [](const result_row &o, const std::string &, csv_out out) { out += std::to_string(o.fields.cpu_threads); }},
    {"memory_mb", false, [](const new_result &n) -> sql_value { return n.fields.memory_mb; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.memory_mb = s.integer(r, c); },
     "memory_mb", [](const result_row &o, const std::string &, csv_out out) {
         // Without this check a size that was not stated would appear as an ordinary number and
         // could be taken for a real one.
         if (stated(o.fields).memory) out += std::to_string(o.fields.memory_mb); }},
    {"l1_cache_kb", false, [](const new_result &n) -> sql_value { return n.fields.l1_cache_kb; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.l1_cache_kb = s.integer(r, c); },
     "l1_cache_kb", [](const result_row &o, const std::string &, csv_out out) {
         // The flags in caches count from 0, so the first, second and third cache level test 0, 1
         // and 2.
         if (stated(o.fields).caches[0]) out += std::to_string(o.fields.l1_cache_kb); }},
    {"l2_cache_kb", false, [](const new_result &n) -> sql_value { return n.fields.l2_cache_kb; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.l2_cache_kb = s.integer(r, c); },
     "l2_cache_kb", [](const result_row &o, const std::string &, csv_out out) {
         if (stated(o.fields).caches[1]) out += std::to_string(o.fields.l2_cache_kb); }},
    {"l3_cache_kb", false, [](const new_result &n) -> sql_value { return n.fields.l3_cache_kb; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.l3_cache_kb = s.integer(r, c); },
     "l3_cache_kb", [](const result_row &o, const std::string &, csv_out out) {
         if (stated(o.fields).caches[2]) out += std::to_string(o.fields.l3_cache_kb); }},
    {"operating_system", false, [](const new_result &n) -> sql_value { return n.fields.operating_system; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.operating_system = s.text(r, c); },
     "operating_system", [](const result_row &o, const std::string &, csv_out out) { out += csv_field(o.fields.operating_system); }},
    {"os_kernel", false, [](const new_result &n) -> sql_value { return n.fields.kernel; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.kernel = s.text(r, c); },
     "linux_kernel", [](const result_row &o, const std::string &, csv_out out) {
         // The column is os_kernel but its CSV heading is linux_kernel, so the value goes out only
         // when the linux_kernel flag is set; other runs leave the field empty.
         if (stated(o.fields).linux_kernel) out += csv_field(o.fields.kernel); }},
    {"compiler", false, [](const new_result &n) -> sql_value { return n.fields.compiler; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.compiler = s.text(r, c); },
     "compiler", [](const result_row &o, const std::string &, csv_out out) { out += csv_field(o.fields.compiler); }},
    {"display_name", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.display_name = s.text(r, c); },
     "display_name", [](const result_row &o, const std::string &, csv_out out) { out += csv_field(o.display_name); }},
    {"architecture", false, [](const new_result &n) -> sql_value { return n.fields.architecture; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.architecture = s.text(r, c); }, nullptr, nullptr},
    {"duration_ms", false, [](const new_result &n) -> sql_value { return static_cast<std::int64_t>(n.fields.duration_ms); },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.duration_ms = static_cast<std::uint64_t>(s.integer(r, c)); }, nullptr, nullptr},
    {"sample_seconds", false, [](const new_result &n) -> sql_value { return n.fields.sample_seconds; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.sample_seconds = s.integer(r, c); }, nullptr, nullptr},
    {"background_cpu_average_percent", false, [](const new_result &n) -> sql_value { return n.fields.background_cpu_average_percent; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.background_cpu_average_percent = s.real(r, c); }, nullptr, nullptr},
    {"background_cpu_peak_percent", false, [](const new_result &n) -> sql_value { return n.fields.background_cpu_peak_percent; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.background_cpu_peak_percent = s.real(r, c); }, nullptr, nullptr},
    {"available_memory_mb", false, [](const new_result &n) -> sql_value { return n.fields.available_memory_mb; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.available_memory_mb = s.integer(r, c); }, nullptr, nullptr},
    {"process_count", false, [](const new_result &n) -> sql_value { return n.fields.process_count; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.fields.process_count = s.integer(r, c); }, nullptr, nullptr},
    {"figures", false, [](const new_result &n) -> sql_value { return figures_text(n.fields); },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { read_figures(s.text(r, c), &o.fields); }, nullptr, nullptr},
    {"note", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.note = s.text(r, c); }, nullptr, nullptr},
    {"claim_edited_ms", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.claim_edited_ms = s.integer(r, c); }, nullptr, nullptr},
    {"family", false, [](const new_result &n) -> sql_value { return run_family(n.fields.model, n.fields.cpu); },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.family = s.text(r, c); }, nullptr, nullptr},
    {"clock_mhz", false, [](const new_result &n) -> sql_value { return std::int64_t{clock_mhz(n.fields.model, n.fields.cpu)}; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.clock_mhz = static_cast<int>(s.integer(r, c)); },
     "clock_mhz", [](const result_row &o, const std::string &, csv_out out) {
         // A clock of 0 means that none is known, which is also how a NULL column reads, so it
         // gives an empty field and not a 0.
         if (o.clock_mhz > 0) out += std::to_string(o.clock_mhz); }},
    {"model_id", false, [](const new_result &n) -> sql_value { return model_identifier(n.fields.model, n.fields.cpu); },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.model_id = s.text(r, c); }, nullptr, nullptr},
    {"work_hash", false, [](const new_result &n) -> sql_value {
         // A missing hash becomes NULL and not zero-length bytes, since in SQL two NULLs do not
         // compare as equal while two empty values would.
         return n.work_hash.empty() ? sql_value(nullptr) : sql_value(sql_bytes{n.work_hash}); },
     nullptr, nullptr, nullptr},
    {"mean_all", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.means.all = s.real(r, c); }, nullptr, nullptr},
    {"mean_raw_multicore", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.means.of[0][0] = s.real(r, c); }, nullptr, nullptr},
    {"mean_raw_singlecore", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.means.of[0][1] = s.real(r, c); }, nullptr, nullptr},
    {"mean_real_multicore", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.means.of[1][0] = s.real(r, c); }, nullptr, nullptr},
    {"mean_real_singlecore", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.means.of[1][1] = s.real(r, c); }, nullptr, nullptr},
    {"outlier_factor", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.outlier_factor = s.real(r, c); }, nullptr, nullptr},
    {"withdrawn_ms", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.withdrawn_ms = s.integer(r, c); }, nullptr, nullptr},
    {"withdrawn_reason", false, nullptr,
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.withdrawn_reason = s.text(r, c); }, nullptr, nullptr},
    {"document", true, [](const new_result &n) -> sql_value { return sql_bytes{n.document}; },
     [](rows_t s, std::size_t r, std::size_t c, row_t o) { o.document = s.text(r, c); }, nullptr, nullptr},
};
// clang-format on

namespace {

// Decides which entries are read back. The select list, its count and decode_result must all ask
// this with the same `whole`, because decoding goes by position: a different answer in one of them
// would shift every later column.
bool selected(const result_column &c, bool whole)
{
    return *c.name != '\0' && c.decode != nullptr && (whole || !c.large);
}

// Each name carries the alias r, so a query that uses the list must call the table results r. In
// return it can join tables that have columns of the same name.
std::string make_select_list(bool whole)
{
    std::string out;
    for (const result_column &c : result_columns)
        if (selected(c, whole))
            out += (out.empty() ? "r." : ", r.") + std::string(c.name);
    return out;
}

} // namespace

// The lists are made at the first call, so result_columns must be initialised by then; a call from
// another static initialiser could come too early. Later calls return references to the same
// strings.
const std::string &result_select_list(bool whole)
{
    // Index 0 leaves out the large columns and index 1 includes them, which the lookup below
    // relies on.
    static const std::string lists[2] = {make_select_list(false), make_select_list(true)};
    return lists[whole ? 1 : 0];
}

// Counted from 0, this is also the position of the first column a query adds after the list. With
// the wrong `whole` it would be one off, since document is the one large entry.
std::size_t result_select_count(bool whole)
{
    std::size_t n = 0;
    for (const result_column &c : result_columns)
        n += selected(c, whole) ? 1 : 0;
    return n;
}

// Columns are found by position and not by name. c moves on only for selected entries, so id is
// read at 0, received_ms at 1 and state at 2, although the CSV link and three hashes stand between
// them in the table.
result_row decode_result(const sql_rows &rows, std::size_t r, bool whole)
{
    // Members whose column is not selected, such as document without `whole`, keep the value they
    // start with here.
    result_row out;
    std::size_t c = 0;
    for (const result_column &column : result_columns)
        if (selected(column, whole))
            column.decode(rows, r, c++, out);
    return out;
}

// Columns without an insert function, id among them, are not named, so the database gives them
// their default or generated value.
const std::string &result_insert_head()
{
    // The lambda runs once, and the language makes this initialisation safe between threads;
    // afterwards the string is only read.
    static const std::string head = [] {
        std::string names;
        for (const result_column &c : result_columns)
            if (c.insert != nullptr)
                names += (names.empty() ? "" : ", ") + std::string(c.name);
        return "INSERT INTO results (" + names + ") VALUES ";
    }();
    return head;
}

// Uses the same filter and order as result_insert_head, so the third mark belongs to the third
// name. Three inserted columns would give "(?, ?, ?)".
const std::string &result_insert_placeholders()
{
    static const std::string row = [] {
        std::string marks;
        for (const result_column &c : result_columns)
            if (c.insert != nullptr)
                marks += marks.empty() ? "?" : ", ?";
        return "(" + marks + ")";
    }();
    return row;
}

// Adds to params without clearing it, so one call for each row fills a statement with several
// rows, provided the placeholders are repeated as often. The filter must stay the same as in the
// head, or values would land in the wrong columns.
void append_insert_values(const new_result &n, std::vector<sql_value> &params)
{
    for (const result_column &c : result_columns)
        if (c.insert != nullptr)
            params.push_back(c.insert(n));
}

// Lets a caller that adds its own CSV columns write numbers exactly as the figures are written.
std::string csv_number(double v)
{
    return number_text(v);
}

// The fields come in the same order as in append_result_csv, table entries first and figures after
// them; a change to one must be made in the other.
std::string results_csv_heading()
{
    std::string out;
    for (const result_column &c : result_columns)
        if (c.csv != nullptr)
            out += (out.empty() ? "" : ",") + std::string(c.csv);
    for (int i = 0; i < figure_count; ++i) {
        // The unit is looked up by the key's row, so figures that share a row share a unit.
        const figure_key k = figure_at(i);
        out += "," + figure_name(k) + " (" + tests[k.row].unit + ")";
    }
    return out;
}

// Appends to whatever out already holds, so a caller can put its own fields after these before it
// ends the line.
void append_result_csv(const result_row &r, const std::string &public_url, std::string &out)
{
    // A flag and not out.empty(), because out may already hold earlier lines: with that test the
    // first data row, coming after the heading, would begin with a comma.
    bool first = true;
    for (const result_column &c : result_columns)
        if (c.csv != nullptr) {
            if (!first)
                out += ',';
            first = false;
            // The writer may append nothing, which leaves an empty field after the comma.
            c.write_csv(r, public_url, out);
        }
    // The first figure gets a comma too, since the table's own fields always come before it.
    for (int i = 0; i < figure_count; ++i)
        out += "," + number_text(r.fields.results[i].display_metric);
}

// With no rows the result is the heading line alone. The last line ends in CRLF like the others.
std::string results_csv(const std::vector<result_row> &rows, const std::string &public_url)
{
    std::string out = results_csv_heading() + "\r\n";
    for (const result_row &r : rows) {
        append_result_csv(r, public_url, out);
        out += "\r\n";
    }
    return out;
}
