#pragma once

// What the operator's commands share: the words of the command line, the database, and how a
// text from a document or a visitor is written on a terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "results/storage/store.h"

struct admin_args {
    std::string database;
    std::string command;
    std::vector<std::string> subjects; // the words after the command: runs, networks, reports
    std::optional<std::string> reason;
    std::optional<std::string> until;
    std::optional<std::string> state;
    std::optional<std::string> to;
    bool all = false;
    int limit = 50;
};

struct admin_context {
    result_store &store;
    const admin_args &args;
    std::string who; // the operator: the user who runs the command
};

// Each command prints what it did or found on standard output and returns the exit status;
// a refusal goes through admin_fail.
int list_command(admin_context &c);
int show_command(admin_context &c);
int withdraw_command(admin_context &c);
int restore_command(admin_context &c);
int reverify_command(admin_context &c);
int block_command(admin_context &c);
int unblock_command(admin_context &c);
int blocks_command(admin_context &c);
int reports_command(admin_context &c);
int dismiss_command(admin_context &c);
int actions_command(admin_context &c);
int backup_command(admin_context &c);

// "kestrun-results admin: <message>" on standard error, and exit status 1.
[[noreturn]] void admin_fail(const std::string &message);
// A run's or a report's id, or admin_fail naming `what`.
std::int64_t id_argument(const std::string &text, const char *what);
// The one subject a command takes, or admin_fail.
const std::string &one_subject(const admin_context &c, const char *what);
// --reason, or admin_fail when the command needs one and it is missing or empty.
std::string reason_of(const admin_context &c, bool required);

// A text as it is safe to print on a terminal: control characters, bidirectional controls and
// invalid UTF-8 written as \u{…} and \x… escapes (a backslash as \\), so that a name or a note
// cannot move the cursor, recolour the screen or reorder the line.
std::string terminal_text(std::string_view text);
// "2026-01-31 12:00:00Z", or "-" for 0.
std::string time_text(std::int64_t ms);
// One line each.
void print_action(const operator_action &a);
void print_report(const visitor_report &r);
