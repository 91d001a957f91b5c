#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Every path that a page or an answer links to, one function a shape, below the service's
// public URL (or its path, for links within the site).

std::string run_path(std::int64_t id);             // "/r/42"
std::string report_path(std::int64_t id);          // "/r/42/report"
std::string processor_path(std::string_view name); // "/cpu/<name>", the name escaped
std::string model_path(std::string_view id);       // "/model/<identifier>", "/model/PowerMac3,6"
std::string claim_path(std::string_view code);     // "/claim/<code>"
std::string compare_path(std::string_view ids);    // "/compare?ids=<ids>", ids "3,4"
std::string result_api_path(std::int64_t id);      // "/api/v1/results/42"
std::string model_api_path(std::string_view id);   // "/api/v1/model/<identifier>"
