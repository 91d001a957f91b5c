#pragma once

#include <string>
#include <string_view>

// Every text that reaches a client from a document or a claim passes one of these, chosen by
// where it lands. Text is assumed to be valid UTF-8 (the document checks and the claim form
// ensure it).
//
// Bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069) never leave the service raw: HTML and JSON carry them as character references, and
// the pages put every such text in a <bdi> element of its own, so an override in one name
// cannot reorder the text around it.

// Element content and quoted attribute values alike (HTML and SVG): & < > " ' and the bidi
// characters as character references.
std::string html_escaped(std::string_view text);

// One path segment or query value: everything but unreserved characters percent-encoded.
std::string url_component(std::string_view text);

// One RFC 4180 field; text that a spreadsheet would take for a formula gets a leading
// apostrophe.
std::string csv_field(std::string_view text);

// Valid JSON text with <, >, & and the bidi characters (which can only stand inside strings)
// written as \u escapes, so that no byte sequence of a name survives in the served text.
std::string json_safe(std::string_view json_text);
