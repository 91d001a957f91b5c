#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <unistd.h>

// A fresh folder under the temporary folder, removed with everything in it at the end of the scope.
struct scratch_folder {
    std::string path;

    scratch_folder()
    {
        std::string name =
            (std::filesystem::temp_directory_path() / "kestrun-test-XXXXXX").string();
        if (mkdtemp(name.data()) != nullptr)
            path = name;
    }
    ~scratch_folder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
    scratch_folder(const scratch_folder &) = delete;
    scratch_folder &operator=(const scratch_folder &) = delete;

    // The names of what the folder holds.
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        for (const auto &entry : std::filesystem::directory_iterator(path))
            found.insert(entry.path().filename().string());
        return found;
    }
    std::string read(const std::string &name) const
    {
        std::ifstream in(path + "/" + name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    void write(const std::string &name, const std::string &bytes) const
    {
        std::ofstream(path + "/" + name, std::ios::binary) << bytes;
    }
};

// Makes `folder` the working folder for the scope.
struct working_folder {
    std::string previous = std::filesystem::current_path().string();
    explicit working_folder(const std::string &folder) { std::filesystem::current_path(folder); }
    ~working_folder() { std::filesystem::current_path(previous); }
};

// Sets an environment variable for the scope (unset when `value` is null).
struct environment_value {
    std::string name;
    bool had;
    std::string previous;
    environment_value(const char *variable, const char *value) : name(variable)
    {
        const char *old = std::getenv(variable);
        had = old != nullptr;
        previous = had ? old : "";
        if (value)
            setenv(variable, value, 1);
        else
            unsetenv(variable);
    }
    ~environment_value()
    {
        if (had)
            setenv(name.c_str(), previous.c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};
