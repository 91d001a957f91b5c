#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

// HTML (and inline SVG) written so that escaping is the default: text and attribute values are
// escaped for where they land, and markup that is taken as it stands can only be a string
// literal of this program (`markup`) or a fragment made by another writer (`append`).
struct attr {
    const char *name; // a name of this program's, never a value
    std::string value;
};

class html {
  public:
    // <tag name="value" …>, each value escaped.
    html &open(const char *tag, std::initializer_list<attr> attrs = {});
    html &open(const char *tag, const std::vector<attr> &attrs);
    html &close(const char *tag);
    // A void HTML element, <tag …>, and an empty SVG element, <tag …/>.
    html &tag(const char *tag, std::initializer_list<attr> attrs);
    html &leaf(const char *tag, std::initializer_list<attr> attrs);
    html &leaf(const char *tag, const std::vector<attr> &attrs);
    // <tag …>text</tag>
    html &element(const char *tag, std::initializer_list<attr> attrs, std::string_view text);

    // Element content, escaped.
    html &text(std::string_view text);
    html &text(std::int64_t number);
    // A text from a document or a claim: escaped, in a <bdi> of its own (with an id when
    // given), so that its direction cannot reorder the text around it.
    html &user(std::string_view text, const char *id = nullptr);

    template <std::size_t n>
    html &markup(const char (&literal)[n])
    {
        out_.append(literal, n - 1);
        return *this;
    }
    html &append(const html &fragment)
    {
        out_ += fragment.out_;
        return *this;
    }

    const std::string &str() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    std::string out_;

    template <class list>
    void attributes(const list &attrs);
};
