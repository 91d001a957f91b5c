// The program exactly as shipped, but built for a results service on this machine: the whole-run
// upload test links this definition instead of the configured one.
extern const char results_base_url[];
const char results_base_url[] = "http://127.0.0.1:18080/kestrun";
