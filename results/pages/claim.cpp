/*
 * Serves the form through which the holder of a claim code edits a run's display name and note.
 * Both handlers first turn the code in the address into a row through claimed_run, which sends the
 * 404 itself when it finds none. claim_page fills the form from the stored row; claim_edit checks
 * the token, then the name, then the note, and writes only when all three pass. send_form puts the
 * token into the form, so a refused edit comes back with a fresh one. Store lookups and tokens
 * both go by the code's SHA-256.
 */
#include "results/pages/claim.h"

#include <ctime>

#include <openssl/crypto.h>

#include "results/intake/digest.h"
#include "results/pages/pages.h"
#include "results/storage/store.h"
#include "results/view/paths.h"
#include "results/view/text.h"

namespace {

std::int64_t now_seconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The run of a well-formed, known claim code; a 404 page otherwise.
std::optional<result_row> claimed_run(const site &s, const httplib::Request &req,
                                      httplib::Response &res, const std::string &code)
{
    // Only 32 lowercase hex digits reach the store; a code of 31 characters or with a capital
    // letter gets the same 404 as an unknown one. An empty result means the response is already
    // written, so the caller must return without adding to it.
    std::optional<result_row> r;
    if (code.size() == 32 && code.find_first_not_of("0123456789abcdef") == std::string::npos)
        r = s.store.find_claimed(sha256(code));
    if (!r)
        send_error_page({s.prefix}, req, res, 404, "Unknown claim code",
                        "No run has this claim code. Check the address the program printed.");
    return r;
}

// The view is taken by value so that its token can be filled in here: whatever the caller put
// there is overwritten. The page holds the claim code and a live token, hence no-store.
void send_form(const site &s, const httplib::Request &req, httplib::Response &res, claim_view v,
               int status)
{
    v.token = form_token(s.token_key, sha256(v.code), now_seconds());
    send_page(req, res, status, render_claim({s.prefix}, v).str(), "no-store");
}

} // namespace

std::string form_token(const std::string &key, const std::string &subject, std::int64_t issued_s,
                       const char *purpose)
{
    // The time is both sent in clear and signed, because the checker must read it before it can
    // recompute the HMAC. For subject S issued at 1000, the token is "1000." and the hex HMAC of
    // "claim-form", S and "1000" joined by newlines.
    return std::to_string(issued_s) + "." +
           to_hex(hmac_sha256(key, std::string(purpose) + "\n" + subject + "\n" +
                                       std::to_string(issued_s)));
}

bool form_token_valid(const std::string &key, const std::string &subject, const std::string &token,
                      std::int64_t now_s, const char *purpose)
{
    const std::size_t dot = token.find('.');
    // One to twelve digits must precede the dot, so std::stoll below can neither throw nor
    // overflow. In "12a.ff" the first non-digit is at 2, before the dot at 3, and the token is
    // refused; in "1000.ff" it is the dot itself.
    if (dot == std::string::npos || dot == 0 || dot > 12 ||
        token.find_first_not_of("0123456789") < dot)
        return false;
    const std::int64_t issued = std::stoll(token.substr(0, dot));
    // A token may be up to 300 seconds ahead of this clock. One issued at 1000 is accepted while
    // now_s is from 700 to 87400.
    if (issued > now_s + 300 || now_s - issued > form_token_lifetime_s)
        return false;
    // Rebuilding the whole token also refuses another spelling of the same time: "01000." parses
    // to 1000 but gives a shorter expected string. The sizes must match before CRYPTO_memcmp,
    // which reads the same number of bytes from both.
    const std::string expected = form_token(key, subject, issued, purpose);
    return expected.size() == token.size() &&
           CRYPTO_memcmp(expected.data(), token.data(), token.size()) == 0;
}

std::string typed_text(std::string_view typed)
{
    std::string out;
    for (std::size_t i = 0; i < typed.size();) {
        unsigned cp = 0;
        const std::size_t n = utf8_code_point(typed, i, &cp);
        if (n == 0 || (control_character(cp) && cp != '\n' && cp != '\r' && cp != '\t'))
            out += "\xef\xbf\xbd";
        else
            out.append(typed, i, n);
        // Invalid bytes (n of 0) are skipped one at a time, so the loop always advances. The bytes
        // 'a', 0xff, 'b' come out as 'a', U+FFFD, 'b'.
        i += n == 0 ? 1 : n;
    }
    return out;
}

html render_claim(const links &to, const claim_view &v)
{
    const std::string id = std::to_string(v.run.id);
    html h = page_start(to, "Claim run " + id);
    h.open("h1")
        .text("Claim run " + id + ": ")
        .user(v.run.fields.cpu)
        .close("h1")
        .open("p")
        .element("a", {{"href", to.run(v.run.id)}}, "See the run")
        .text(". Anyone with this page's address can change the name and note: keep it to "
              "yourself.")
        .close("p");
    if (!v.problem.empty())
        h.element("p", {{"id", "problem"}, {"class", "error"}}, v.problem);
    // The field an edit was refused for is marked, and says why beside it.
    auto field_class = [&](const char *field) {
        return v.problem_field == field ? std::string("field refused") : std::string("field");
    };
    auto why = [&](const char *field) {
        if (v.problem_field == field)
            h.markup("<br>").element("span", {{"class", "error"}}, v.problem);
    };
    h.open("form", {{"id", "claim"}, {"method", "post"}, {"action", to.to(claim_path(v.code))}})
        .open("p", {{"class", field_class("display_name")}})
        .element("label", {{"for", "display_name"}},
                 "Display name (up to " + std::to_string(display_name_max) + " characters)")
        .markup("<br>")
        .tag("input", {{"type", "text"},
                       {"id", "display_name"},
                       {"name", "display_name"},
                       {"maxlength", std::to_string(display_name_max)},
                       {"value", v.display_name}});
    why("display_name");
    h.close("p")
        .open("p", {{"class", field_class("note")}})
        .element("label", {{"for", "note"}},
                 "Note (plain text, up to " + std::to_string(note_max) + " characters)")
        .markup("<br>")
        .element("textarea",
                 {{"id", "note"},
                  {"name", "note"},
                  {"rows", "5"},
                  {"cols", "60"},
                  {"maxlength", std::to_string(note_max)}},
                 v.note);
    why("note");
    h.close("p")
        .tag("input", {{"type", "hidden"}, {"name", "token"}, {"value", v.token}})
        .markup("<p><button type=\"submit\">Save</button></p></form>");
    return h.append(page_end());
}

void claim_page(const site &s, const httplib::Request &req, httplib::Response &res)
{
    const std::string code = req.matches[1].str();
    if (std::optional<result_row> r = claimed_run(s, req, res, code))
        send_form(s, req, res, {code, *r, r->display_name, r->note, {}, {}, {}}, 200);
}

void claim_edit(const site &s, const httplib::Request &req, httplib::Response &res)
{
    const std::string code = req.matches[1].str();
    const std::optional<result_row> r = claimed_run(s, req, res, code);
    if (!r)
        return;
    const std::string hash = sha256(code);
    const auto field = [&](const char *name) {
        // A parameter counts only when it was sent exactly once; missing or repeated, it reads as
        // empty. An empty token then fails the check below, having no dot.
        return req.get_param_value_count(name) == 1 ? req.get_param_value(name) : std::string();
    };
    if (!form_token_valid(s.token_key, hash, field("token"), now_seconds())) {
        send_error_page({s.prefix}, req, res, 403, "Form expired",
                        "This form is missing its token or is older than a day: open the claim "
                        "page again and resubmit.");
        return;
    }
    std::string name, note, reason;
    const std::string typed_name = field("display_name"), typed_note = field("note");
    const char *refused = nullptr;
    // The note is checked only once the name has passed, so a refusal concerns one field at a
    // time. The checked text goes to name and note, which are what gets stored; the typed strings
    // are kept for showing the form again.
    if (!plain_text(typed_name, display_name_max, false, &name, &reason))
        refused = "display_name";
    else if (!plain_text(typed_note, note_max, true, &note, &reason))
        refused = "note";
    if (refused != nullptr) {
        // The form comes back with what was typed, and says which field was refused and why.
        const std::string field_name = refused == std::string("note") ? "Note" : "Display name";
        send_form(s, req, res,
                  {code,
                   *r,
                   typed_text(typed_name),
                   typed_text(typed_note),
                   {},
                   field_name + ": " + reason + "; nothing was saved.",
                   refused},
                  422);
        return;
    }
    // The edit finds its run by hash again instead of using the row read above, so it can still
    // fail here, and is then answered like an unknown code.
    if (!s.store.edit_claim(hash, name, note, now_milliseconds())) {
        send_error_page({s.prefix}, req, res, 404, "Unknown claim code",
                        "No run has this claim code.");
        return;
    }
    // The response headers are a multimap to which set_header adds, so an earlier Cache-Control
    // has to be erased or both would be sent. The 303 makes the browser fetch the run's page with
    // GET, so reloading it does not post the edit again.
    res.headers.erase("Cache-Control");
    res.set_header("Cache-Control", "no-store");
    res.set_redirect(s.run_link(r->id), 303);
}
