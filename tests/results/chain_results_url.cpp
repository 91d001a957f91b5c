// The program as shipped, built for the results service that the chain test starts on this
// machine (as -DKESTRUN_RESULTS_URL=http://127.0.0.1:18081 would).
extern const char results_base_url[];
const char results_base_url[] = "http://127.0.0.1:18081";
