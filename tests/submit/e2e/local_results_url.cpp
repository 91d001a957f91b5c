// The program exactly as shipped, but built for a results service on this machine: the whole-run
// upload tests link this definition instead of the configured one; LOCAL_RESULTS_URL comes from
// the target.
extern const char results_base_url[];
const char results_base_url[] = LOCAL_RESULTS_URL;
