#include "results/intake/figure_key.h"

std::string figure_name(figure_key k)
{
    return std::string(test_set_name(k.set)) + "." + ids[k.row] + "." + thread_mode_name(k.mode);
}
