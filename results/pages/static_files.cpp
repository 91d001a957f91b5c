#include "results/pages/pages.h"

// The stylesheet, pages/style.css, compiled in by the build.
extern const char *const stylesheet;

namespace {

// A 16×16 icon, a dark blue square with a light bar: an ICO file holding one 32-bit bitmap.
std::string favicon_bytes()
{
    std::string ico;
    auto u16 = [&](unsigned v) {
        ico += static_cast<char>(v & 0xff);
        ico += static_cast<char>(v >> 8);
    };
    auto u32 = [&](unsigned v) {
        u16(v & 0xffff);
        u16(v >> 16);
    };
    constexpr unsigned side = 16, pixels = side * side * 4, mask = side * 4;
    u16(0), u16(1), u16(1);                                                 // icon file, one image
    ico += static_cast<char>(side), ico += static_cast<char>(side), u16(0); // size, no palette
    u16(1), u16(32), u32(40 + pixels + mask), u32(22); // planes, depth, bytes, offset
    u32(40), u32(side), u32(side * 2), u16(1), u16(32), u32(0), u32(pixels + mask);
    u32(0), u32(0), u32(0), u32(0);
    for (unsigned y = 0; y < side; ++y)
        for (unsigned x = 0; x < side; ++x) {
            const bool bar = y >= 4 && y <= 11 && x >= 3 && x <= 3 + y - 2;
            ico += static_cast<char>(bar ? 0xf0 : 0x66); // blue, green, red, alpha
            ico += static_cast<char>(bar ? 0xe0 : 0x3f);
            ico += static_cast<char>(bar ? 0xd0 : 0x1f);
            ico += static_cast<char>(0xff);
        }
    ico.append(mask, '\0');
    return ico;
}

void send_static(httplib::Response &res, const std::string &body, const char *type)
{
    res.headers.erase("Cache-Control");
    res.set_header("Cache-Control", "public, max-age=86400");
    res.status = 200;
    res.set_content(body, type);
}

} // namespace

void send_stylesheet(httplib::Response &res)
{
    send_static(res, stylesheet, "text/css; charset=utf-8");
}

void send_favicon(httplib::Response &res)
{
    static const std::string icon = favicon_bytes();
    send_static(res, icon, "image/x-icon");
}
