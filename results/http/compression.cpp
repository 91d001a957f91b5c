/*
 * Decides whether a client takes gzip and, if so, replaces a textual answer body by its compressed
 * form. accepts_gzip reads the weights of the request header; its result is meant for
 * compress_answer, which checks type and size, compresses into a separate string and changes body
 * and headers only after success. The parsing helpers work on views into the caller's text and
 * copy only a weight.
 */
#include "results/http/compression.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include <zlib.h>

namespace {

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool same_letters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The weight of one element of the list ("gzip;q=0.5"): 1 when none is given, 0 for a malformed
// one.
double weight_of(std::string_view parameters)
{
    while (!parameters.empty()) {
        const std::size_t semicolon = parameters.find(';');
        const std::string_view p = trimmed(parameters.substr(0, semicolon));
        // Moved on before the test below, so that its continue goes to the next parameter:
        // "level=1;q=0.5" gives 0.5.
        parameters = semicolon == std::string_view::npos ? std::string_view()
                                                         : parameters.substr(semicolon + 1);
        if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=')
            continue;
        const std::string value(p.substr(2));
        char *end = nullptr;
        const double q = std::strtod(value.c_str(), &end);
        // The number must take up the whole value: "0.5x" and an empty value give 0, as do 1.5 and
        // nan, which fail the range test.
        return end != value.c_str() && *end == '\0' && q >= 0.0 && q <= 1.0 ? q : 0.0;
    }
    return 1.0;
}

bool textual(const std::string &content_type)
{
    // "text/html; charset=utf-8" is judged as "text/html".
    const std::string_view type =
        trimmed(std::string_view(content_type)
                    .substr(0, std::min(content_type.find(';'), content_type.size())));
    return type.substr(0, 5) == "text/" || type == "application/json" || type == "image/svg+xml";
}

// The body as one gzip member, at zlib's fastest level: a page of tables and SVG shrinks about
// sevenfold at a few milliseconds a megabyte.
bool gzipped(const std::string &body, std::string *out)
{
    z_stream z{};
    // 15 is zlib's largest window; adding 16 asks for a gzip header and trailer instead of zlib's
    // own.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    // Room for the worst case, so that one deflate call with Z_FINISH can end the stream.
    out->resize(deflateBound(&z, static_cast<uLong>(body.size())));
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef *>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    const int rc = deflate(&z, Z_FINISH);
    // Cuts the string from the bound to the bytes produced, while z still holds the count.
    out->resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END;
}

} // namespace

bool accepts_gzip(std::string_view accept_encoding)
{
    // -1 means not named, which differs from a weight of 0, a refusal.
    double gzip = -1.0, any = -1.0;
    while (!accept_encoding.empty()) {
        const std::size_t comma = accept_encoding.find(',');
        const std::string_view element = accept_encoding.substr(0, comma);
        accept_encoding = comma == std::string_view::npos ? std::string_view()
                                                          : accept_encoding.substr(comma + 1);
        const std::size_t semicolon = element.find(';');
        const std::string_view coding = trimmed(element.substr(0, semicolon));
        const double weight =
            semicolon == std::string_view::npos ? 1.0 : weight_of(element.substr(semicolon + 1));
        if (same_letters(coding, "gzip") || same_letters(coding, "x-gzip"))
            gzip = weight;
        else if (coding == "*")
            any = weight;
    }
    // A named gzip overrides the star: "gzip;q=0, *" is false, "br, *;q=0.1" is true, and an empty
    // value is false. If gzip is repeated, its last weight counts.
    return gzip >= 0.0 ? gzip > 0.0 : any > 0.0;
}

void compress_answer(bool gzip, httplib::Response &res)
{
    // A body that already has an encoding is left alone, as a second one would garble it.
    if (res.body.empty() || !textual(res.get_header_value("Content-Type")) ||
        res.has_header("Content-Encoding"))
        return;
    res.set_header("Vary", "Accept-Encoding");
    std::string compressed;
    // A body of 1023 bytes stays plain and one of 1024 is compressed. The upper limit keeps the
    // size within zlib's 32-bit avail_in.
    if (!gzip || res.body.size() < compress_min_bytes || res.body.size() > 0xffffffffu ||
        !gzipped(res.body, &compressed))
        return;
    res.body.swap(compressed);
    res.set_header("Content-Encoding", "gzip");
    // The headers are a multimap to which set_header adds, so the old length must go first or the
    // answer would carry two.
    res.headers.erase("Content-Length");
    res.set_header("Content-Length", std::to_string(res.body.size()));
}
