/*
 * Works out where a stored run stands among others and turns the answer into JSON. standing_of
 * gathers the description, the processor's medians, the shares beaten and the headline ratios;
 * standing_json writes that struct out. Missing figures travel as sentinels, 0 for medians and
 * headlines and -1 for shares, and become null in the JSON, so both functions must agree on them.
 * similar_runs stands apart and queries the store for runs to compare with.
 */
#include "results/view/standing.h"
#include "results/storage/store.h"

#include <algorithm>

using json = nlohmann::json;

run_description describe(const result_row &r)
{
    const submission &f = r.fields;
    run_description d;
    d.machine_name = machine_name(f.model);
    d.part = part_of(f.cpu);
    d.stated = stated(f);
    // False means either quiet or not checked, so description_json puts background_checked beside
    // it. With the background stated, an average of 10.0 is busy and 9.9 is not.
    d.busy = d.stated.background && f.background_cpu_average_percent >= busy_percent;
    return d;
}

std::optional<result_row> reference_of(result_store &store, std::int64_t reference_run)
{
    if (reference_run <= 0)
        return std::nullopt;
    // Without its document, which no page shows of it.
    std::vector<result_row> found = store.find_results({reference_run});
    if (found.empty() || !found.front().stands())
        return std::nullopt;
    return std::move(found.front());
}

reference_check check_reference_run(result_store &store, std::int64_t reference_run)
{
    if (reference_run <= 0)
        return {true, "no reference run (--reference-run): the pages show no headline figures"};
    const std::string run = "run " + std::to_string(reference_run);
    const std::optional<result_row> r = store.find_result(reference_run);
    if (!r)
        return {false, "--reference-run " + std::to_string(reference_run) + ": there is no " + run};
    if (!r->stands())
        return {false, "--reference-run " + std::to_string(reference_run) + ": " + run + " is " +
                           shown_state(*r) + ", not verified; name a verified run"};
    // Texts of a document: no control byte may start a line of the log that it did not write.
    std::string said = "headline figures are relative to " + run + " (workload suite " +
                       r->fields.workload_suite + "): " + r->fields.cpu;
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative, compare
    // below 0x20 and turn into question marks.
    for (char &c : said)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return {true, said};
}

double headline_index(const result_row &run, const result_row &against, test_set set,
                      thread_mode mode)
{
    if (!run.stands() || !against.stands() ||
        run.fields.workload_suite != against.fields.workload_suite)
        return 0.0;
    const double mine = run.figure_mean(set, mode), theirs = against.figure_mean(set, mode);
    // 0 stands for no figure, so a mean of 0 on either side gives that rather than a division by
    // zero; 150 against 100 gives 1.5.
    return mine > 0.0 && theirs > 0.0 ? mine / theirs : 0.0;
}

run_standing standing_of(result_store &store, const result_row &r, std::int64_t reference_run)
{
    const submission &f = r.fields;
    run_standing out;
    out.description = describe(r);
    if (const auto summary = store.find_processor(f.workload_suite, f.cpu)) {
        out.processor_runs = summary->groups.front().runs;
        // With 4 verified runs the count is still reported but the medians keep their 0; the fifth
        // run fills them in.
        if (out.processor_runs >= standing_min_runs)
            for (int i = 0; i < figure_count; ++i)
                out.median[i] = summary->groups.front().figures[i].median;
    }
    // Unlike the medians, the shares need this run itself to stand, so an unverified run can show
    // its processor's medians while its shares stay at -1.
    if (r.stands() && out.processor_runs >= standing_min_runs) {
        const std::array<double, figure_count> shares = store.shares_beaten(f);
        for (int i = 0; i < figure_count; ++i)
            out.share_beaten[i] = shares[i];
    }
    // A reference from another workload suite leaves reference_run at 0, which makes standing_json
    // write null for the whole headline.
    if (const std::optional<result_row> reference = reference_of(store, reference_run))
        if (reference->fields.workload_suite == f.workload_suite) {
            out.reference_run = reference->id;
            for (test_set set : {test_set::raw, test_set::real})
                for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore})
                    out.headline[static_cast<int>(set)][static_cast<int>(mode)] =
                        headline_index(r, *reference, set, mode);
        }
    return out;
}

json description_json(const run_description &d)
{
    return {{"machine_name", d.machine_name.empty() ? json() : json(d.machine_name)},
            {"family", d.part.family},
            {"part", d.part.part.empty() ? json() : json(d.part.part)},
            {"background_checked", d.stated.background},
            {"busy", d.busy},
            {"memory_reported", d.stated.memory},
            {"caches_reported",
             {{"l1", d.stated.caches[0]}, {"l2", d.stated.caches[1]}, {"l3", d.stated.caches[2]}}}};
}

json standing_json(const run_standing &s)
{
    json sets = json::object();
    // figure_at turns the flat index into set, test and mode; the thread modes of a test share one
    // object, which operator[] creates on first use.
    for (int i = 0; i < figure_count; ++i) {
        const figure_key k = figure_at(i);
        json &test = sets[test_set_name(k.set)][ids[k.row]];
        test["unit"] = tests[k.row].unit;
        // A share of 0 is real, the run beats none, so its test is >= 0, while a median of 0 means
        // there is none.
        test[threads_word(k.mode)] = {
            {"processor_median", s.median[i] > 0.0 ? json(s.median[i]) : json()},
            {"share_beaten", s.share_beaten[i] >= 0.0 ? json(s.share_beaten[i]) : json()}};
    }
    json headline = json::object();
    for (test_set set : {test_set::raw, test_set::real})
        for (thread_mode mode : {thread_mode::multicore, thread_mode::singlecore}) {
            const double h = s.headline[static_cast<int>(set)][static_cast<int>(mode)];
            headline[test_set_name(set)][threads_word(mode)] = h > 0.0 ? json(h) : json();
        }
    return {{"processor_runs", s.processor_runs},
            {"min_runs", standing_min_runs},
            {"figures", std::move(sets)},
            {"reference_run", s.reference_run > 0 ? json(s.reference_run) : json()},
            {"headline", s.reference_run > 0 ? std::move(headline) : json()},
            {"description", description_json(s.description)}};
}

std::vector<result_row> similar_runs(result_store &store, const result_row &r, int limit)
{
    result_query similar;
    similar.workload_suite = r.fields.workload_suite;
    similar.family = r.family;
    similar.state = verify_state::verified;
    // One extra row makes up for the run itself: a limit of 5 asks for 6, and either the erase
    // removes the run or the resize below drops the sixth.
    similar.limit = limit + 1;
    const auto others = [&] {
        std::vector<result_row> found = store.list_results(similar);
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [&](const result_row &o) { return o.id == r.id; }),
                    found.end());
        return found;
    };
    std::vector<result_row> found = others();
    if (found.empty()) { // a family of its own so far: any recent run is still worth a look
        similar.family.clear();
        found = others();
    }
    if (found.size() > static_cast<std::size_t>(limit))
        found.resize(static_cast<std::size_t>(limit));
    return found;
}
