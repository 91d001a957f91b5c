#include "results/http/http_framing.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <arpa/inet.h>
#include <strings.h>

#include "results/http/http_server.h"

std::string canonical_address(const std::string &address, bool prefix_64)
{
    unsigned char v6[16];
    if (inet_pton(AF_INET6, address.c_str(), v6) != 1)
        return address;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    char text[INET6_ADDRSTRLEN];
    if (std::memcmp(v6, mapped, sizeof mapped) == 0)
        return inet_ntop(AF_INET, v6 + 12, text, sizeof text) ? text : address;
    if (prefix_64)
        std::memset(v6 + 8, 0, 8);
    if (!inet_ntop(AF_INET6, v6, text, sizeof text))
        return address;
    return prefix_64 ? std::string(text) + "/64" : std::string(text);
}

namespace {

bool token_character(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) ||
           (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

} // namespace

// 0 when the request may be served, else the status that refuses it: every way in which this
// library and a proxy in front of it could disagree about where the request ends.
int refusal_status(const httplib::Request &req, std::size_t body_limit)
{
    for (const auto &header : req.headers)
        if (header.first.empty() ||
            !std::all_of(header.first.begin(), header.first.end(), token_character))
            return 400; // "Transfer-Encoding : chunked" would pass the library unread
    bool has_length = false;
    unsigned long long length = 0;
    const auto lengths = req.headers.equal_range("Content-Length");
    for (auto it = lengths.first; it != lengths.second; ++it) {
        const std::string &v = it->second;
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
            return 400;
        const unsigned long long n = std::stoull(v);
        if (has_length && n != length)
            return 400;
        has_length = true;
        length = n;
    }
    const std::size_t codings = req.get_header_value_count("Transfer-Encoding");
    if (codings > 0 && has_length)
        return 400;
    // The library reads no body of other methods; it would be taken for the next request.
    const bool body_read = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (!body_read)
        return codings > 0 || length > 0 ? 400 : 0;
    // A body is received whole before a thread reads it, which needs its length; the library
    // would read one without a length until the connection closes.
    if (!has_length)
        return 411;
    return length > body_limit ? 413 : 0;
}

namespace {

bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

framing framing_of(std::string_view head)
{
    framing f;
    bool length_seen = false, expect_seen = false;
    for (std::size_t start = head.find('\n') + 1, end; start < head.size(); start = end + 1) {
        end = head.find('\n', start);
        if (end == std::string_view::npos)
            break;
        std::string_view line = head.substr(start, end - start);
        if (line.empty() || line.back() != '\r')
            continue;
        line.remove_suffix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        if (value.empty())
            continue; // the library drops a header without a value
        if (same_name(name, "Content-Length") && !length_seen) {
            length_seen = true;
            const std::string v = httplib::detail::decode_url(std::string(value), false);
            if (!v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == v.npos)
                f.length = std::stoull(v);
        } else if (same_name(name, "Expect") && !expect_seen) {
            expect_seen = true;
            f.expects_continue =
                httplib::detail::decode_url(std::string(value), false) == "100-continue";
        }
    }
    return f;
}

std::string client_key(const std::string &address)
{
    return canonical_address(address, true);
}
