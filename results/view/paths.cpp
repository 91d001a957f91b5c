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
