// Feeds arbitrary service answers to the upload client's answer handling and member lookup.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "submit/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The client hands over at most 4095 received bytes, NUL-terminated.
    static char answer[upload_answer_capacity];
    std::size_t length = size < upload_answer_capacity - 1 ? size : upload_answer_capacity - 1;
    std::memcpy(answer, data, length);
    answer[length] = '\0';

    static upload_report report;
    interpret_upload_answer(answer, &report);
    if (report.line_count < 1 || report.line_count > 4)
        __builtin_trap();
    if (std::strlen(report.body) > 2047)
        __builtin_trap();
    for (int i = 0; i < report.line_count; ++i)
        for (const char *p = report.lines[i]; *p; ++p)
            if ((static_cast<unsigned char>(*p) < 0x20 && *p != '\n') || *p == 0x7f)
                __builtin_trap();

    char value[1024];
    for (const char *key : {"result_url", "claim_url", ""}) {
        if (json_string_field(answer, key, value) &&
            (value[0] == '\0' || std::strlen(value) > 1023))
            __builtin_trap();
    }
    // A key taken from the input itself, the way an odd caller might pass one.
    char key[80];
    std::size_t key_length = length < sizeof key - 1 ? length : sizeof key - 1;
    std::memcpy(key, answer, key_length);
    key[key_length] = '\0';
    json_string_field(answer, key, value);
    return 0;
}
