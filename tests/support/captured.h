#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Collects what a function writes to the stream it is given.
struct captured {
    char *text = nullptr;
    std::size_t size = 0;
    std::FILE *file = open_memstream(&text, &size);
    std::string str()
    {
        std::fflush(file);
        return std::string(text, size);
    }
    ~captured()
    {
        std::fclose(file);
        std::free(text);
    }
};
