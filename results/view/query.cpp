/*
 * Turns request parameters into the storage queries behind lists and rankings. read_query comes
 * first: it checks the parameters against the words the caller takes and fills one query.
 * result_list_query or ranking_list_query then copies that into its own structure and resolves the
 * sort word, which the two understand differently. For lists, next_cursor writes the last row's
 * position as text, which returns as the after parameter and is parsed by result_list_query. A
 * failure returns false with a message in *error, and the output may by then be partly filled.
 */
#include "results/view/query.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "results/view/machine.h"
#include "submit/result_document.h"

namespace {

// Each word's names: the current one first, then the older ones still read.
struct word_names {
    query_word word;
    std::vector<const char *> names;
};
// Consulted by the strict check alone. The reading code in read_query spells out the names again,
// so a name added or dropped here has to change there too.
const std::vector<word_names> vocabulary = {
    {query_word::workload, {"workload_suite", "workload"}},
    {query_word::suite, {"suite", "tests"}},
    {query_word::threads, {"threads", "mode"}},
    {query_word::row, {"row"}},
    {query_word::cpu, {"cpu"}},
    {query_word::family, {"family"}},
    {query_word::model, {"model"}},
    {query_word::text, {"q"}},
    {query_word::state, {"state"}},
    {query_word::sort, {"sort", "order"}},
    {query_word::page, {"limit", "after"}},
    {query_word::ids, {"ids"}},
};

bool takes(std::initializer_list<query_word> words, query_word w)
{
    return std::find(words.begin(), words.end(), w) != words.end();
}

bool known_workload(const std::string &name)
{
    const auto &known = known_workload_suites();
    return std::find(known.begin(), known.end(), name) != known.end();
}

// ids=a,b,c, or several ids= fields as a form with checkboxes sends them.
bool read_ids(const httplib::Request &req, query *out, std::string *error)
{
    // Both forms end up as one list: ids=3&ids=4 is joined to "3,4" and then split like a single
    // field.
    std::string list;
    const std::size_t fields = req.get_param_value_count("ids");
    for (std::size_t i = 0; i < fields; ++i)
        list += (i == 0 ? "" : ",") + req.get_param_value("ids", i);
    std::size_t start = 0;
    // The <= lets a trailing comma produce an empty last part, so "3," is refused. An empty list
    // skips the loop and succeeds with no ids.
    while (!list.empty() && start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string part = list.substr(start, comma - start);
        // Eighteen digits stay below the 64-bit limit, so std::stoll cannot throw on what passes
        // here. Signs and spaces are refused as well.
        if (part.empty() || part.size() > 18 ||
            part.find_first_not_of("0123456789") != std::string::npos) {
            *error = "ids must be run numbers separated by commas";
            return false;
        }
        const std::int64_t id = std::stoll(part);
        // Compared as numbers, not text, so "3,03" counts as a duplicate.
        if (std::find(out->ids.begin(), out->ids.end(), id) != out->ids.end()) {
            *error = "run " + part + " is named twice";
            return false;
        }
        out->ids.push_back(id);
        // Stops one past the maximum: nine ids in the output tell the caller that too many were
        // sent, and the rest of the list is not parsed.
        if (out->ids.size() > compare_max)
            break;
        start = comma + 1;
    }
    return true;
}

} // namespace

// Expects a newly constructed query, since parameters that are absent mostly leave its defaults in
// place, and the row and ids checks look at what is already stored. Where a word has two names,
// the current one wins and old_names records that the older one was used.
bool read_query(const httplib::Request &req, std::initializer_list<query_word> words, bool strict,
                query *out, std::string *error)
{
    if (strict)
        for (const auto &param : req.params) {
            const auto entry =
                std::find_if(vocabulary.begin(), vocabulary.end(), [&](const word_names &w) {
                    return std::any_of(w.names.begin(), w.names.end(),
                                       [&](const char *n) { return param.first == n; });
                });
            if (entry == vocabulary.end() || !takes(words, entry->word)) {
                *error = "unknown parameter \"" + param.first + "\"";
                return false;
            }
            // ids may repeat because read_ids joins its fields. For other words get_param_value
            // would return just the first value and silently drop the second.
            if (entry->word != query_word::ids && req.get_param_value_count(param.first) > 1) {
                *error = "parameter \"" + param.first + "\" given twice";
                return false;
            }
        }
    auto has = [&](const char *name) { return req.has_param(name); };
    auto value = [&](const char *name) { return req.get_param_value(name); };

    out->workload = workload_suite_name;
    const bool workload_given = has("workload_suite") || has("workload");
    if (takes(words, query_word::workload) && workload_given) {
        out->workload = has("workload_suite") ? value("workload_suite") : value("workload");
        out->old_names = out->old_names || !has("workload_suite");
    }
    // suite has two meanings. raw and real pick the test set; another value is taken as the
    // workload suite, but only under the name suite, on a route that takes workload, and when no
    // workload parameter was sent.
    if (takes(words, query_word::suite) && (has("suite") || has("tests"))) {
        const std::string s = has("suite") ? value("suite") : value("tests");
        out->old_names = out->old_names || !has("suite");
        if (s == "raw" || s == "real")
            out->suite = s == "raw" ? test_set::raw : test_set::real;
        else if (has("suite") && takes(words, query_word::workload) && !workload_given) {
            // The older meaning of suite: the workload suite.
            out->workload = s;
            out->old_names = true;
        } else {
            *error = "suite must be raw or real";
            return false;
        }
    }
    // Must follow the suite block, which may have replaced the workload; the check then covers a
    // name from either source.
    if (takes(words, query_word::workload) &&
        (out->workload.size() > 64 || !known_workload(out->workload))) {
        *error = "workload_suite must be a workload suite this service knows, such as " +
                 std::string(workload_suite_name);
        return false;
    }
    // The value 1 is itself an older spelling, so it sets old_names even under the current name
    // threads.
    if (takes(words, query_word::threads) && (has("threads") || has("mode"))) {
        const std::string t = has("threads") ? value("threads") : value("mode");
        out->old_names = out->old_names || !has("threads") || t == "1";
        if (t == "all" || t == "multicore")
            out->threads = thread_mode::multicore;
        else if (t == "one" || t == "1" || t == "singlecore")
            out->threads = thread_mode::singlecore;
        else {
            *error = "threads must be all or one";
            return false;
        }
    }
    // A form's choice of "no test" sends the word empty.
    if (takes(words, query_word::row) && has("row") && !value("row").empty()) {
        const std::string id = value("row");
        // Stores the index into the test table, not the id; result_list_query later uses it for
        // both the figure key and tests[].
        for (int i = 0; i < test_count; ++i)
            if (id == ids[i])
                out->row = i;
        if (!out->row) {
            *error = "row must be one of the test ids, such as primes";
            return false;
        }
    }
    if (takes(words, query_word::cpu) && has("cpu"))
        out->cpu = value("cpu");
    if (takes(words, query_word::family) && has("family")) {
        out->family = value("family");
        if (!out->family.empty() &&
            std::none_of(std::begin(processor_families), std::end(processor_families),
                         [&](const char *f) { return out->family == f; })) {
            *error = "unknown processor family";
            return false;
        }
    }
    // Any case of a known identifier, as the firmware states it or not ("powermac3,6").
    if (takes(words, query_word::model) && has("model"))
        out->model = model_identifier(value("model"), "");
    if (takes(words, query_word::text) && has("q"))
        out->text = value("q");
    // The model is measured after model_identifier has reduced it, so the limit applies to the
    // identifier and not to the text as sent.
    if (out->cpu.size() > cpu_name_max || out->model.size() > model_id_max ||
        out->text.size() > text_filter_max) {
        *error = "cpu and model are at most 255 bytes and q at most 64";
        return false;
    }
    // An absent state keeps the default, verified. Clearing the optional removes the filter on
    // verification state.
    if (takes(words, query_word::state) && has("state")) {
        const std::string state = value("state");
        if (state == "any")
            out->state.reset();
        else if (state == "pending" || state == "verified" || state == "rejected" ||
                 state == "unverifiable")
            out->state = verify_state_named(state);
        else if (state == "withdrawn") {
            // Withdrawal is a separate flag, so the verification state is cleared to keep the
            // default of verified from narrowing the withdrawn runs.
            out->state.reset();
            out->withdrawn = true;
        } else {
            *error = "state must be pending, verified, rejected, unverifiable, withdrawn or any";
            return false;
        }
    }
    // The word is kept unchecked here because lists and rankings accept different sorts; each
    // converter refuses those it does not know.
    if (takes(words, query_word::sort) && (has("sort") || has("order"))) {
        out->sort = has("sort") ? value("sort") : value("order");
        out->old_names = out->old_names || !has("sort");
    }
    if (takes(words, query_word::page)) {
        const std::string limit = has("limit") ? value("limit") : "50";
        char *end = nullptr;
        const long n = std::strtol(limit.c_str(), &end, 10);
        // The end pointer exposes trailing text, as in "50x". A number too large for long is
        // clamped by strtol and so fails the upper bound.
        if (limit.empty() || *end != '\0' || n < 1 || n > list_limit_max) {
            *error = "limit must be from 1 to " + std::to_string(list_limit_max);
            return false;
        }
        out->limit = static_cast<int>(n);
        if (has("after"))
            out->after = value("after");
    }
    if (takes(words, query_word::ids) && !read_ids(req, out, error))
        return false;
    return true;
}

// Fills the storage query from a query that read_query has accepted. The figure is set only when a
// row was given, and the cursor is read last because its form depends on the order chosen.
bool result_list_query(const query &q, result_query *out, std::string *error)
{
    out->workload_suite = q.workload;
    out->cpu = q.cpu;
    out->family = q.family;
    out->model = q.model;
    out->text = q.text;
    out->state = q.state;
    out->withdrawn = q.withdrawn;
    out->limit = q.limit;
    if (q.row)
        out->figure = figure_key{q.suite, *q.row, q.threads};
    const std::string sort = q.sort.empty() ? "newest" : q.sort;
    if (sort == "newest" || sort == "oldest") {
        out->order = sort == "newest" ? result_order::newest : result_order::oldest;
    } else if (sort == "best" || sort == "worst") {
        // Comparing the optional also refuses an empty state, so state=any and state=withdrawn
        // cannot be combined with these sorts.
        if (!q.row || q.state != verify_state::verified) {
            *error = "sort=best and sort=worst need a row and cover verified results only";
            return false;
        }
        // The inequality acts as an exclusive or. For a row where larger is better, best gives
        // true != false, hence descending; where lower is better, best gives true != true, hence
        // ascending, and worst flips both.
        out->order = (sort == "best") != lower_is_better(tests[*q.row])
                         ? result_order::figure_descending
                         : result_order::figure_ascending;
    } else {
        *error = "sort must be newest, oldest, best or worst";
        return false;
    }
    // Sorted by a figure, "12.5,42" gives the value 12.5 and the id 42; sorted by age, the cursor
    // is just "42".
    if (q.after) {
        // "id", or "value,id" after a page sorted by a figure.
        const bool by_figure = out->order == result_order::figure_ascending ||
                               out->order == result_order::figure_descending;
        const std::string &after = *q.after;
        const std::size_t comma = after.find(',');
        const std::string id_text =
            by_figure && comma != std::string::npos ? after.substr(comma + 1) : after;
        char *end = nullptr;
        const long long id = std::strtoll(id_text.c_str(), &end, 10);
        // A cursor whose form does not fit the order is refused, so one from a list by age cannot
        // continue a list by figure, or the reverse.
        bool ok = !id_text.empty() && *end == '\0' && id >= 0 &&
                  by_figure == (comma != std::string::npos);
        if (ok && by_figure) {
            const std::string v = after.substr(0, comma);
            out->after_value = std::strtod(v.c_str(), &end);
            // strtod also accepts "inf" and "nan", which the finite test keeps out of the cursor.
            ok = !v.empty() && *end == '\0' && std::isfinite(out->after_value);
        }
        if (!ok) {
            *error = "after must be the \"next\" value of the previous page";
            return false;
        }
        out->after = true;
        out->after_id = id;
    }
    return true;
}

// Has to write exactly the form that result_list_query parses for the same order: the id alone by
// age, "value,id" by figure.
std::string next_cursor(const result_query &q, const std::vector<result_row> &rows)
{
    if (rows.empty())
        return {};
    const result_row &last = rows.back();
    if (q.order == result_order::newest || q.order == result_order::oldest)
        return std::to_string(last.id);
    char value[32];
    // Seventeen significant digits let strtod recover the identical double, so the next page
    // resumes at the exact value. The longest such text, about 24 characters, fits the buffer.
    std::snprintf(value, sizeof value, "%.17g", last.sort_value);
    return std::string(value) + "," + std::to_string(last.id);
}

// Without a sort the rankings start with best, where result lists start with newest. The row,
// state, cpu and paging words are not carried over.
bool ranking_list_query(const query &q, ranking_query *out, std::string *error)
{
    out->workload_suite = q.workload;
    out->set = q.suite;
    out->mode = q.threads;
    out->family = q.family;
    out->model = q.model;
    out->text = q.text;
    const std::string sort = q.sort.empty() ? "best" : q.sort;
    if (sort == "best")
        out->order = ranking_order::best;
    else if (sort == "worst")
        out->order = ranking_order::worst;
    else if (sort == "runs")
        out->order = ranking_order::most_runs;
    else if (sort == "name")
        out->order = ranking_order::name;
    else {
        *error = "sort must be best, worst, runs or name";
        return false;
    }
    return true;
}
