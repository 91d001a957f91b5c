/*
 * Builds markup by appending to one string, `out_`, in the order of the calls. Each writer returns
 * the object itself so that calls chain, and attribute values and text pass through `html_escaped`
 * on the way in. No stack of open elements is kept, so the caller has to pair each `open` with its
 * `close`.
 */
#include "results/pages/html.h"

#include "results/view/escape.h"

// Defined here and not in the header, which works because it is private and both list types it is
// used with occur in this file.
template <class list>
void html::attributes(const list &attrs)
{
    for (const attr &a : attrs) {
        out_ += ' ';
        out_ += a.name;
        out_ += "=\"";
        out_ += html_escaped(a.value);
        out_ += '"';
    }
}

html &html::open(const char *tag, std::initializer_list<attr> attrs)
{
    out_ += '<';
    out_ += tag;
    attributes(attrs);
    out_ += '>';
    return *this;
}

html &html::open(const char *tag, const std::vector<attr> &attrs)
{
    out_ += '<';
    out_ += tag;
    attributes(attrs);
    out_ += '>';
    return *this;
}

html &html::close(const char *tag)
{
    out_ += "</";
    out_ += tag;
    out_ += '>';
    return *this;
}

// Writes the same bytes as `open`, but no `close` may follow.
html &html::tag(const char *tag, std::initializer_list<attr> attrs)
{
    return open(tag, attrs);
}

html &html::leaf(const char *tag, std::initializer_list<attr> attrs)
{
    out_ += '<';
    out_ += tag;
    attributes(attrs);
    out_ += "/>";
    return *this;
}

html &html::leaf(const char *tag, const std::vector<attr> &attrs)
{
    out_ += '<';
    out_ += tag;
    attributes(attrs);
    out_ += "/>";
    return *this;
}

html &html::element(const char *tag, std::initializer_list<attr> attrs, std::string_view text)
{
    return open(tag, attrs).text(text).close(tag);
}

html &html::text(std::string_view text)
{
    out_ += html_escaped(text);
    return *this;
}

html &html::text(std::int64_t number)
{
    out_ += std::to_string(number);
    return *this;
}

html &html::user(std::string_view text, const char *id)
{
    if (id != nullptr)
        open("bdi", {{"id", id}});
    else
        open("bdi");
    return this->text(text).close("bdi");
}
