#pragma once

// What the site's operator does beside the service, as the store keeps it: every action with
// who took it, when and why; the clients blocked; the reports of visitors.

#include <cstddef>
#include <cstdint>
#include <string>

struct operator_action {
    std::int64_t id = 0;
    std::int64_t at_ms = 0;
    std::string operator_name = {}; // who ran the command
    std::string action = {};        // withdraw, restore, reverify, block, unblock, dismiss, backup
    std::string subject = {};       // "run 42", "192.0.2.0/24", "report 7", a backup's file
    std::string reason = {};
};

struct client_block {
    std::string network = {}; // as network_text writes it: "192.0.2.0/24", "2001:db8::/48"
    std::int64_t since_ms = 0;
    std::int64_t until_ms = 0; // 0: until unblocked
    std::string reason = {};   // told to the client in the refusal
};

struct visitor_report {
    std::int64_t id = 0;
    std::int64_t result_id = 0;
    std::int64_t received_ms = 0;
    std::string client_hash = {}; // keyed hash of the visitor's address, as a submission's
    std::string reason = {};      // a key of report_reasons
    std::string note = {};        // plain text, at most report_note_max code points
    std::int64_t closed_ms = 0;   // 0 while open
    std::string outcome = {};     // "withdrawn" or "dismissed" once closed
};

// The reasons a visitor may give, by the key stored and the words the form shows.
struct report_reason {
    const char *key;
    const char *label;
};
inline constexpr report_reason report_reasons[] = {
    {"impossible", "Figures that no such machine reaches"},
    {"copy", "A copy of another run"},
    {"machine", "The machine is not the one it says"},
    {"text", "Offensive or unlawful text in its names or note"},
    {"other", "Something else (the note says what)"},
};
inline constexpr std::size_t report_note_max = 500; // code points
// Open reports kept at once; beyond, a visitor is asked to try later.
inline constexpr std::int64_t open_reports_max = 10000;

enum class report_outcome {
    kept,
    repeated, // this client has an open report of the run already
    no_such_run,
    full, // open_reports_max are open
};

// The label of a reason key; the key itself when it is not among report_reasons.
inline std::string report_reason_label(const std::string &key)
{
    for (const report_reason &r : report_reasons)
        if (key == r.key)
            return r.label;
    return key;
}
