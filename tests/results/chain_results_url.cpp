// The program as shipped, built for a results service that a test starts on this machine (as
// -DKESTRUN_RESULTS_URL=http://127.0.0.1:PORT would); CHAIN_RESULTS_URL comes from the target.
extern const char results_base_url[];
const char results_base_url[] = CHAIN_RESULTS_URL;
