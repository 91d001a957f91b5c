#include "results/view/paths.h"

#include "results/view/escape.h"

std::string run_path(std::int64_t id)
{
    return "/r/" + std::to_string(id);
}

std::string report_path(std::int64_t id)
{
    return run_path(id) + "/report";
}

std::string processor_path(std::string_view name)
{
    return "/cpu/" + url_component(name);
}

namespace {

// An identifier as one path segment: escaped, but for the comma of Apple's identifiers, which a
// segment may hold as it is.
std::string identifier_segment(std::string_view id)
{
    std::string out;
    for (char c : id)
        out += c == ',' ? std::string(1, c) : url_component(std::string_view(&c, 1));
    return out;
}

} // namespace

std::string model_path(std::string_view id)
{
    return "/model/" + identifier_segment(id);
}

std::string model_api_path(std::string_view id)
{
    return "/api/v1/model/" + identifier_segment(id);
}

std::string claim_path(std::string_view code)
{
    return "/claim/" + std::string(code);
}

std::string compare_path(std::string_view ids)
{
    return "/compare?ids=" + std::string(ids);
}

std::string result_api_path(std::int64_t id)
{
    return "/api/v1/results/" + std::to_string(id);
}
