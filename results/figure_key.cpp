/*
 * Builds a figure's dotted name and its better direction; row must index ids and tests.
 */
#include "results/figure_key.h"

#include "workloads/workloads.h"

std::string figure_name(figure_key k)
{
    return std::string(test_set_name(k.set)) + "." + ids[k.row] + "." + thread_mode_name(k.mode);
}

bool lower_is_better(int row)
{
    return tests[row].run == run_chase;
}
