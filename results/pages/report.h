#pragma once

#include <cstdint>
#include <string>

#include "results/pages/html.h"
#include "results/pages/layout.h"

// A visitor's report of a run to the site's operator: the small form at the foot of the run's
// page, and what posting it does (report_run in pages.h). A report hides nothing by itself: the
// operator reads it and decides.

// A token for the report form of one run. Issued on the hour, so that the run's page (and its
// ETag) stays the same for an hour; valid for a day, as the claim form's.
std::string report_token(const std::string &key, std::int64_t run_id, std::int64_t now_s);
bool report_token_valid(const std::string &key, std::int64_t run_id, const std::string &token,
                        std::int64_t now_s);

// The form: a reason from report_reasons, an optional note, the token; no script (a <details>
// opens it, and browsers without one show it open).
html report_form(const links &to, std::int64_t run_id, const std::string &token);
