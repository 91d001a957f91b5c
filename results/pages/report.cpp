/*
 * Builds the form with which a visitor reports a run, makes and checks its token, and handles the
 * post. The token that report_form puts in a hidden field comes back to report_run, which checks
 * it against the run id in the path. report_run goes through block, rate limit, token, reason and
 * note in that order; the first check that fails sends its answer and returns, so the store is
 * reached only when all have passed.
 */
#include "results/pages/report.h"

#include <ctime>

#include "results/api.h"
#include "results/pages/claim.h"
#include "results/pages/pages.h"
#include "results/storage/store.h"
#include "results/view/text.h"

namespace {

// Making and checking a token must use the same purpose, so both functions below take it from
// here.
constexpr const char *report_purpose = "report-form";

std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

void send_answer(const site &s, const httplib::Request &req, httplib::Response &res, int status,
                 const std::string &title, const std::string &message, std::int64_t id)
{
    const links to{s.prefix};
    html h = page_start(to, title);
    h.element("h1", {}, title)
        .element("p", {{"id", "answer"}, {"class", status == 200 ? "hint" : "error"}}, message)
        .open("p")
        .element("a", {{"href", to.run(id)}}, "Back to run " + std::to_string(id))
        .close("p")
        .append(page_end());
    // The answer belongs to one visitor's post, so no cache may keep it.
    send_page(req, res, status, h.str(), "no-store");
}

} // namespace

// The time is rounded down to the hour: 7,500 gives 7,500 - 300 = 7,200. Calls within the same
// hour thus pass the same stamp, which can be up to 3,599 seconds older than the page.
std::string report_token(const std::string &key, std::int64_t run_id, std::int64_t now_s)
{
    return form_token(key, std::to_string(run_id), now_s - now_s % 3600, report_purpose);
}

bool report_token_valid(const std::string &key, std::int64_t run_id, const std::string &token,
                        std::int64_t now_s)
{
    return form_token_valid(key, std::to_string(run_id), token, now_s, report_purpose);
}

html report_form(const links &to, std::int64_t run_id, const std::string &token)
{
    html h;
    // The field names reason, note and token are the ones report_run reads, so rename them in both
    // places. The maxlength below only guides the browser; report_run applies report_note_max
    // again.
    h.open("details", {{"id", "report"}})
        .element("summary", {}, "Report this run to the site's operator")
        .open("form", {{"method", "post"}, {"action", to.to(report_path(run_id))}})
        .open("p")
        .element("label", {{"for", "report-reason"}}, "Reason")
        .markup("<br>")
        .open("select", {{"id", "report-reason"}, {"name", "reason"}});
    for (const report_reason &r : report_reasons)
        h.element("option", {{"value", r.key}}, r.label);
    h.close("select")
        .close("p")
        .open("p")
        .element("label", {{"for", "report-note"}},
                 "Note (optional, plain text, up to " + std::to_string(report_note_max) +
                     " characters)")
        .markup("<br>")
        .element("textarea",
                 {{"id", "report-note"},
                  {"name", "note"},
                  {"rows", "3"},
                  {"cols", "60"},
                  {"maxlength", std::to_string(report_note_max)}},
                 "")
        .close("p")
        .tag("input", {{"type", "hidden"}, {"name", "token"}, {"value", token}})
        .markup("<p><button type=\"submit\">Send the report</button></p>")
        .element("p", {{"class", "hint"}},
                 "A report hides nothing by itself: the site's operator reads it and decides.")
        .close("form");
    return h.close("details");
}

void report_run(intake &in, const httplib::Request &req, httplib::Response &res)
{
    const site &s = in.where;
    const std::int64_t id = std::stoll(req.matches[1].str());
    // The block list, the rate limit and the hash in the report all use this one address.
    const std::string client = client_address(req, in.trusted_proxy);
    if (const std::optional<client_block> b = in.blocks.blocked(client)) {
        send_answer(s, req, res, 403, "Report refused", block_refusal(*b, "reports"), id);
        return;
    }
    double retry_after = 0;
    // The limit comes before the token check, so posts with a bad token pass through it as well,
    // while a blocked address never gets this far.
    if (!in.rate.allow(client, &retry_after)) {
        res.set_header("Retry-After", std::to_string(static_cast<long long>(retry_after)));
        send_answer(s, req, res, 429, "Too many posts",
                    "This address has sent more than " + std::to_string(in.submissions_per_minute) +
                        " submissions and reports this minute: try again in a minute.",
                    id);
        return;
    }
    // A field sent twice counts as missing, instead of one of its values being picked.
    const auto field = [&](const char *name) {
        return req.get_param_value_count(name) == 1 ? req.get_param_value(name) : std::string();
    };
    if (!report_token_valid(s.token_key, id, field("token"), now_seconds())) {
        send_answer(s, req, res, 403, "Form expired",
                    "This form is missing its token or is older than a day: open the run's page "
                    "again and resend.",
                    id);
        return;
    }
    visitor_report r;
    r.result_id = id;
    r.reason = field("reason");
    // The label equals the key when the key is not in the list, so no entry of report_reasons may
    // have a label identical to its key.
    if (report_reason_label(r.reason) == r.reason) {
        send_answer(s, req, res, 400, "Report refused", "Choose a reason from the list.", id);
        return;
    }
    std::string why;
    // Nothing has been stored at this point, as the answer tells the visitor.
    if (!plain_text(field("note"), report_note_max, true, &r.note, &why)) {
        send_answer(s, req, res, 422, "Report refused", "Note: " + why + "; nothing was sent.", id);
        return;
    }
    r.received_ms = now_milliseconds();
    // The report gets the keyed hash and not the address itself; no other field set here ties it
    // to the sender.
    r.client_hash = address_hash(in.client_key, client);
    // Each outcome needs its own case, because after the switch no answer would be sent.
    switch (s.store.add_report(r)) {
    case report_outcome::kept:
        send_answer(s, req, res, 200, "Report received",
                    "Thank you: the site's operator reads every report.", id);
        return;
    // A repeat is answered with 200 too, so sending the form again does not look like a failure.
    case report_outcome::repeated:
        send_answer(s, req, res, 200, "Report received",
                    "This address has reported this run already; the operator will read it.", id);
        return;
    // No earlier step looks the run up, so an unknown id first shows here.
    case report_outcome::no_such_run:
        send_answer(s, req, res, 404, "No such run", "There is no run " + std::to_string(id) + ".",
                    id);
        return;
    case report_outcome::full:
        // A fixed hour, unlike the limiter's computed wait above.
        res.set_header("Retry-After", "3600");
        send_answer(s, req, res, 503, "Report not kept",
                    "Too many reports wait for the operator: try again later.", id);
        return;
    }
}
