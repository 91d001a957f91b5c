#pragma once

// The service's log: one line on standard error per event, "kestrun-results: " first, unless the
// service runs quietly (the tests).
struct service_log {
    bool quiet = false;
    [[gnu::format(printf, 2, 3)]] void line(const char *format, ...) const;
};
