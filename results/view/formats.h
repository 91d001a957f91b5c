#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "results/storage/rows.h"

// The JSON forms of stored results, shared by the API and the pages' twins (the CSV form is
// in columns.h).

// "2026-01-31T12:00:00.000Z"
std::string iso_time(std::int64_t ms);

// Compact JSON, invalid UTF-8 replaced, made safe by json_safe.
std::string dump(const nlohmann::json &value);
void send_json(httplib::Response &res, int status, const std::string &body);
void send_reason(httplib::Response &res, int status, const std::string &reason);

nlohmann::json text_or_null(const std::string &s);
// The 44 figures by suite ("raw", "real"), test id and thread mode ("all", "one"), each test's
// object with its unit.
nlohmann::json figures_json(const submission &f);
// The fields a list shows of one result; what the machine did not state is null.
nlohmann::json summary_json(const result_row &r, const std::string &public_url);
// One result in full, with `extra` members, and the document as it was received.
std::string result_json(const result_row &r, const std::string &public_url,
                        const nlohmann::json &extra = nlohmann::json::object());
