#pragma once

// Machine trees for the system-inspection tests: a fixture tree copied into a fresh temporary
// directory (so a case can change or delete files in it), and the seams pointed at it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sysinfo/sysinfo_internal.h"

namespace sysinfo_test {

namespace fs = std::filesystem;

// The bytes of a literal, NUL bytes included (without the terminating one).
template <std::size_t size>
std::string bytes(const char (&literal)[size])
{
    return std::string(literal, size - 1);
}

// A file to write into a tree (content may hold NUL bytes), or to delete with what lies below it.
struct tree_change {
    std::string path;
    std::string content;
    bool remove = false;
};

inline tree_change removed(std::string path)
{
    return {std::move(path), "", true};
}

inline void write_file(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A copy of tests/fixtures/sysinfo/<machine> ("" for an empty tree), removed when it goes.
struct machine_tree {
    std::string root;

    explicit machine_tree(const std::string &machine, const std::vector<tree_change> &changes = {})
    {
        std::string pattern = (fs::temp_directory_path() / "kestrun_sysinfo_XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp failed";
        root = pattern;
        if (!machine.empty())
            fs::copy(fs::path(KESTRUN_FIXTURES) / "sysinfo" / machine, root,
                     fs::copy_options::recursive);
        for (const tree_change &change : changes)
            apply(change);
    }
    ~machine_tree() { fs::remove_all(root); }
    machine_tree(const machine_tree &) = delete;
    machine_tree &operator=(const machine_tree &) = delete;

    fs::path at(const std::string &relative) const { return fs::path(root) / relative; }

    void apply(const tree_change &change) const
    {
        if (change.remove)
            fs::remove_all(at(change.path));
        else
            write_file(at(change.path), change.content);
    }
};

inline long g_fake_online = 1;
inline bool g_fake_uname_fails = false;

inline long fake_sysconf(int)
{
    return g_fake_online;
}

inline int fake_uname(struct utsname *names)
{
    if (g_fake_uname_fails)
        return -1;
    std::memset(names, 0, sizeof *names);
    std::strcpy(names->sysname, "Linux");
    std::strcpy(names->release, "6.1.0-test");
    return 0;
}

// Points every seam at a tree and a fake machine for the length of a scope.
struct seams_at {
    const char *saved_root = g_sysinfo_root;
    long (*saved_sysconf)(int) = g_sysinfo_sysconf;
    int (*saved_uname)(struct utsname *) = g_sysinfo_uname;
    int (*saved_clock_gettime)(clockid_t, timespec *) = g_sysinfo_clock_gettime;
    int (*saved_nanosleep)(const timespec *, timespec *) = g_sysinfo_nanosleep;
    int (*saved_poll)(pollfd *, nfds_t, int) = g_sysinfo_poll;

    seams_at(const machine_tree &tree, long online, bool uname_fails = false)
    {
        g_sysinfo_root = tree.root.c_str();
        g_fake_online = online;
        g_fake_uname_fails = uname_fails;
        g_sysinfo_sysconf = fake_sysconf;
        g_sysinfo_uname = fake_uname;
    }
    ~seams_at()
    {
        g_sysinfo_root = saved_root;
        g_sysinfo_sysconf = saved_sysconf;
        g_sysinfo_uname = saved_uname;
        g_sysinfo_clock_gettime = saved_clock_gettime;
        g_sysinfo_nanosleep = saved_nanosleep;
        g_sysinfo_poll = saved_poll;
    }
    seams_at(const seams_at &) = delete;
    seams_at &operator=(const seams_at &) = delete;
};

} // namespace sysinfo_test
