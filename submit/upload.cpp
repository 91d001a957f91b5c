/*
 * Renders benchmark results as a document, posts it over plain HTTP and turns the service's answer
 * into terminal lines. Control starts in upload_results, which builds the document, splits the
 * base URL into an endpoint and hands both to upload_document. That resolves and connects, sends
 * the request, then reads until the peer closes, falls silent or fills the buffer.
 * interpret_upload_answer turns the text into a report, from which the outcome follows;
 * not_delivered makes upload_results keep the document. The request, document and report buffers
 * are static, so uploads must not run at the same time in several threads.
 */
#include "submit/upload.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "build_config.h"
#include "submit/kept_result.h"
#include "submit/result_document.h"

#if KESTRUN_STATIC_LINK && defined(__GLIBC__)
#include <nss.h>
#endif

void split_results_url(const char *url, upload_endpoint *endpoint)
{
    const char *rest = url;
    if (std::strncmp(rest, "http://", 7) == 0)
        rest += 7;
    std::size_t host_length = std::strcspn(rest, ":/");
    std::snprintf(endpoint->host, sizeof endpoint->host, "%.*s", static_cast<int>(host_length),
                  rest);
    rest += host_length;
    // The default is written first, so a missing port and an empty one ("host:/") both leave "80".
    std::snprintf(endpoint->port, sizeof endpoint->port, "80");
    if (*rest == ':') {
        ++rest;
        std::size_t port_length = std::strcspn(rest, "/");
        if (port_length > 0)
            std::snprintf(endpoint->port, sizeof endpoint->port, "%.*s",
                          static_cast<int>(port_length), rest);
        rest += port_length;
    }
    // "http://host/" and "http://host/base/" must not produce a doubled slash in the target.
    std::size_t prefix_length = std::strlen(rest);
    while (prefix_length > 0 && rest[prefix_length - 1] == '/')
        --prefix_length;
    std::snprintf(endpoint->path, sizeof endpoint->path, "%.*s/api/v1/submissions",
                  static_cast<int>(prefix_length), rest);
}

static const char *skip_json_space(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    return p;
}

// Only the first occurrence of the quoted key is tried: if no colon and string follow it, the
// result is false even when a later occurrence would fit. On false, out is still terminated but
// may hold part of a value, so callers must check the result. The key may have at most 61
// characters, or the pattern loses its closing quote.
bool json_string_field(const char *body, const char *key, char *out)
{
    out[0] = '\0';
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "\"%s\"", key);
    // Textual match: a key inside a nested object or inside a string value counts too.
    const char *p = std::strstr(body, pattern);
    if (!p)
        return false;
    p = skip_json_space(p + std::strlen(pattern));
    if (*p != ':')
        return false;
    p = skip_json_space(p + 1);
    if (*p != '"')
        return false;
    ++p;
    std::size_t length = 0;
    // Stepping over a backslash also carries the loop past an escaped quote, which would otherwise
    // end the value early. A backslash right before the terminator is copied as it is, so p never
    // passes the end.
    while (*p && *p != '"') {
        // Only the escaped character's own byte is kept: \/ gives "/", \n gives "n".
        if (*p == '\\' && p[1])
            ++p;
        // Index 1023 is the last byte of out and belongs to the terminator. A value of exactly
        // 1023 characters still succeeds, because its closing quote ends the loop before this
        // test.
        if (length == 1023) {
            out[length] = '\0';
            return false;
        }
        out[length++] = *p++;
    }
    out[length] = '\0';
    // Reaching the terminator instead of a quote means the body was cut inside the value, so a
    // shortened link is never reported as found.
    return *p == '"' && length > 0;
}

// Links come from the network and end up on a terminal: no control bytes may reach it.
static void make_printable(char *text)
{
    for (; *text; ++text) {
        // Where char is signed, UTF-8 bytes would be negative and compare below 0x20; the cast
        // keeps them from being replaced.
        unsigned char c = static_cast<unsigned char>(*text);
        if (c < 0x20 || c == 0x7F)
            *text = '?';
    }
}

void interpret_upload_answer(const char *answer, upload_report *report)
{
    // The caller reuses one report, so earlier results are cleared here. Old text in lines may
    // remain; only the first line_count entries are valid.
    report->status = 0;
    report->body[0] = '\0';
    report->success = false;
    report->line_count = 0;

    int status = 0;
    // "HTTP/1.1 201 Created" gives 201. Text that does not parse leaves 0, which ends in the
    // general failure branch below.
    if (std::sscanf(answer, "HTTP/%*s %d", &status) != 1)
        status = 0;
    report->status = status;
    // Without a blank line the body stays empty, so even a 2xx answer then yields no result link.
    if (const char *blank_line = std::strstr(answer, "\r\n\r\n"))
        std::snprintf(report->body, sizeof report->body, "%s", blank_line + 4);

    // Each line has 1100 bytes, enough for the longest label, a link of 1023 characters and the
    // newline.
    char(*lines)[1100] = report->lines;
    const std::size_t line_size = sizeof report->lines[0];
    if (status == 401) {
        std::snprintf(lines[0], line_size, "  upload failed: API token was rejected (HTTP 401)\n");
        report->line_count = 1;
        return;
    }
    if (status == 422) {
        std::snprintf(lines[0], line_size,
                      "  upload failed: server rejected the submission as invalid (HTTP 422)\n");
        report->line_count = 1;
        return;
    }
    if (status < 200 || status > 299) {
        std::snprintf(lines[0], line_size, "  upload failed: server returned HTTP %d\n", status);
        report->line_count = 1;
        return;
    }
    char result_url[1024];
    // Leaving here keeps success false with a 2xx status, the combination upload_document reports
    // as accepted.
    if (!json_string_field(report->body, "result_url", result_url)) {
        std::snprintf(lines[0], line_size,
                      "  upload failed: server did not return a result link\n");
        report->line_count = 1;
        return;
    }
    report->success = true;
    make_printable(result_url);
    std::snprintf(lines[0], line_size, "  Results uploaded (HTTP %d).\n", status);
    std::snprintf(lines[1], line_size, "  View your result: %s\n", result_url);
    report->line_count = 2;

    char claim_url[1024];
    if (!json_string_field(report->body, "claim_url", claim_url))
        return;
    make_printable(claim_url);
    // A link ending in "/claim/AB12" gives the code "AB12". With no slash, or nothing after the
    // last one, the whole link serves as the code.
    const char *claim_code = claim_url;
    const char *last_slash = std::strrchr(claim_url, '/');
    if (last_slash && last_slash[1] != '\0')
        claim_code = last_slash + 1;
    std::snprintf(lines[2], line_size, "  Claim code: %s\n", claim_code);
    std::snprintf(lines[3], line_size, "  Claim your result: %s\n", claim_url);
    report->line_count = 4;
}

// poll() for one socket, resuming after signals: >0 ready (or in error), 0 timed out, <0 failed.
static int wait_for(int fd, short events, int timeout_ms)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        int ready = poll(&entry, 1, timeout_ms);
        if (ready >= 0 || errno != EINTR)
            return ready;
    }
}

// Connects the (still blocking) socket without waiting longer than timeout_ms; on success the
// socket is left non-blocking, so that every later wait goes through wait_for.
static bool connect_within(int fd, const sockaddr *address, socklen_t address_length,
                           int timeout_ms)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return false;
    if (connect(fd, address, address_length) == 0)
        return true;
    // An interrupted connect goes on in the background just like one in progress, so both are
    // waited for instead of being started again.
    if (errno != EINPROGRESS && errno != EINTR)
        return false;
    if (wait_for(fd, POLLOUT, timeout_ms) <= 0)
        return false;
    // A socket also becomes writable when its connection fails; SO_ERROR tells the two apart.
    int error = 0;
    socklen_t error_length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_length) == 0 && error == 0;
}

// A static binary would still load the NSS modules that the machine's nsswitch.conf names (mdns,
// myhostname, nis...), built against the machine's C library, into a program that carries another
// one. Its host names therefore come from the built-in files and dns sources alone; a dynamic
// build follows the machine's configuration.
static void use_builtin_name_sources()
{
#if KESTRUN_STATIC_LINK && defined(__GLIBC__)
    __nss_configure_lookup("hosts", "files dns");
#endif
}

// Reads errno, so it must directly follow the send or recv it judges. A result of 0, the peer's
// close in recv, does not count as blocking.
static bool would_block(ssize_t result)
{
    return result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

upload_outcome upload_document(const upload_endpoint *endpoint, int timeout_ms,
                               const char *document, int length)
{
    return upload_document(stdout, stderr, endpoint, timeout_ms, document, length);
}

upload_outcome upload_document(std::FILE *out, std::FILE *err, const upload_endpoint *endpoint,
                               int timeout_ms, const char *document, int length)
{
    static char request[140000];
    // The document is inserted as a string while Content-Length comes from length, so it must be
    // NUL-terminated and exactly length bytes long. "Connection: close" lets the end of the stream
    // mark the end of the answer.
    int request_length =
        std::snprintf(request, sizeof request,
                      "POST %s HTTP/1.1\r\nHost: %s:%s\r\nContent-Type: application/json\r\n"
                      "Content-Length: %d\r\nConnection: close\r\n%s\r\n%s",
                      endpoint->path, endpoint->host, endpoint->port, length, "", document);
    // snprintf returns the length the full text needs, so a value above 139999 means the request
    // was cut; a cut request is not sent.
    if (request_length < 0 || request_length > 139999)
        return upload_outcome::not_delivered;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    use_builtin_name_sources();
    if (getaddrinfo(endpoint->host, endpoint->port, &hints, &addresses) != 0) {
        std::fprintf(err, "  upload error: cannot resolve %s\n", endpoint->host);
        return upload_outcome::not_delivered;
    }
    int fd = -1;
    // Addresses are tried in the resolver's order, each with its own timeout_ms, until one
    // connects.
    for (addrinfo *a = addresses; a; a = a->ai_next) {
        int candidate = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (candidate < 0)
            continue;
        if (connect_within(candidate, a->ai_addr, a->ai_addrlen, timeout_ms)) {
            fd = candidate;
            break;
        }
        close(candidate);
    }
    freeaddrinfo(addresses);
    if (fd < 0) {
        std::fprintf(err, "  upload error: cannot connect to %s:%s\n", endpoint->host,
                     endpoint->port);
        return upload_outcome::not_delivered;
    }

    // MSG_NOSIGNAL: a service that hangs up mid-request is a failed send, not a SIGPIPE death.
    std::size_t sent = 0;
    const std::size_t total = static_cast<std::size_t>(request_length);
    // send may take only part of the bytes, so each round continues at the first unsent one. A
    // full socket buffer is waited out for up to timeout_ms.
    while (sent < total) {
        ssize_t result = send(fd, request + sent, total - sent, MSG_NOSIGNAL);
        if (result > 0) {
            sent += static_cast<std::size_t>(result);
            continue;
        }
        if (would_block(result) && wait_for(fd, POLLOUT, timeout_ms) > 0)
            continue;
        std::fprintf(err, "  upload error: send failed\n");
        close(fd);
        return upload_outcome::not_delivered;
    }

    std::fflush(out);
    char answer[upload_answer_capacity];
    std::size_t received = 0;
    // One byte stays free for the terminator. An answer beyond 4095 bytes is cut there and
    // interpreted as far as it goes.
    while (received < upload_answer_capacity - 1) {
        ssize_t result = recv(fd, answer + received, upload_answer_capacity - 1 - received, 0);
        if (result > 0) {
            received += static_cast<std::size_t>(result);
            continue;
        }
        // A silent service ends the answer like a close does: what arrived is the answer.
        if (would_block(result) && wait_for(fd, POLLIN, timeout_ms) > 0)
            continue;
        break;
    }
    if (received == 0) {
        std::fprintf(err, "  upload error: no server response\n");
        close(fd);
        return upload_outcome::not_delivered;
    }
    answer[received] = '\0';
    close(fd);

    static upload_report report;
    interpret_upload_answer(answer, &report);
    FILE *stream = report.success ? out : err;
    for (int i = 0; i < report.line_count; ++i)
        std::fputs(report.lines[i], stream);
    std::fflush(stream);
    if (report.success)
        return upload_outcome::linked;
    // A 2xx answer without a link still means the service took the document, so upload_results
    // does not keep it.
    return report.status >= 200 && report.status <= 299 ? upload_outcome::accepted
                                                        : upload_outcome::not_delivered;
}

void upload_results(const system_info *info, const run_result *raw_multicore,
                    const run_result *raw_singlecore, const run_result *real_multicore,
                    const run_result *real_singlecore, std::uint64_t duration_ms,
                    const system_environment *environment)
{
    static char document[result_document_capacity];
    int length = build_result_document(info, raw_multicore, raw_singlecore, real_multicore,
                                       real_singlecore, duration_ms, environment, document);
    // A negative length means there is no document, so nothing is sent or kept.
    if (length < 0)
        return;
    upload_endpoint endpoint;
    split_results_url(results_base_url, &endpoint);
    if (upload_document(&endpoint, upload_timeout_ms, document, length) ==
        upload_outcome::not_delivered)
        keep_result(document, static_cast<std::size_t>(length), results_base_url);
}
