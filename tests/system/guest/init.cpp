// The /init of the whole-machine tests: a static program that the kernel starts from the
// initramfs. It mounts proc, sysfs and devtmpfs, takes the console as its standard streams, works
// through /script line by line, prints what it did between "@@" markers, and powers the machine
// off. The host reads the console and checks it.
//
// It begins with a line "@@init". Script lines (words separated by single spaces):
//   dump PATH...               each file (directories recursively, without following symbolic
//                              links below them) as "@@file PATH SIZE", hex lines, "@@end"
//   run STDIN PROGRAM ARGS...  PROGRAM with STDIN as standard input: "@@run PROGRAM", its output,
//                              then a line feed and "@@status PROGRAM N" (or "@@signal PROGRAM N")
// A path that cannot be read is reported as "@@missing PATH".

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr std::size_t max_file_bytes = 1 << 20;

void mount_at(const char *type, const char *path)
{
    mkdir(path, 0755);
    if (mount(type, path, type, 0, nullptr) != 0)
        std::printf("@@note mount %s: %s\n", path, std::strerror(errno));
}

void take_console()
{
    int console = open("/dev/console", O_RDWR);
    if (console < 0)
        return;
    for (int fd = 0; fd < 3; ++fd)
        dup2(console, fd);
    if (console > 2)
        close(console);
}

bool read_whole(const char *path, std::string *content)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return false;
    char buffer[4096];
    ssize_t got;
    content->clear();
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && content->size() < max_file_bytes)
        content->append(buffer, static_cast<std::size_t>(got));
    close(fd);
    return got >= 0 || !content->empty();
}

void dump_file(const std::string &path)
{
    std::string content;
    if (!read_whole(path.c_str(), &content)) {
        std::printf("@@missing %s\n", path.c_str());
        return;
    }
    std::printf("@@file %s %zu\n", path.c_str(), content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        std::printf("%02x", static_cast<unsigned char>(content[i]));
        if (i % 32 == 31 || i + 1 == content.size())
            std::printf("\n");
    }
    std::printf("@@end\n");
}

void dump(const std::string &path, bool follow)
{
    struct stat status;
    if ((follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0) {
        std::printf("@@missing %s\n", path.c_str());
        return;
    }
    if (S_ISREG(status.st_mode)) {
        dump_file(path);
        return;
    }
    if (!S_ISDIR(status.st_mode))
        return;
    DIR *directory = opendir(path.c_str());
    if (!directory) {
        std::printf("@@missing %s\n", path.c_str());
        return;
    }
    std::vector<std::string> names;
    while (const dirent *entry = readdir(directory))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(directory);
    for (const std::string &name : names)
        dump(path + "/" + name, false);
}

void run(const std::vector<std::string> &words)
{
    if (words.size() < 3) {
        std::printf("@@note run needs STDIN and PROGRAM\n");
        return;
    }
    const std::string &program = words[2];
    std::printf("@@run %s\n", program.c_str());
    std::fflush(stdout);
    // A serial console drains its buffer (a page: 64 KB on a 64-bit kernel) one interrupt per
    // character; the program's background check must find the machine idle, not busy with that.
    tcdrain(STDOUT_FILENO);
    pid_t child = fork();
    if (child == 0) {
        int input = open(words[1].c_str(), O_RDONLY);
        if (input < 0 || dup2(input, 0) < 0)
            _exit(126);
        std::vector<char *> argv;
        for (std::size_t i = 2; i < words.size(); ++i)
            argv.push_back(const_cast<char *>(words[i].c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        std::printf("\n@@note cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        return;
    }
    if (WIFSIGNALED(status))
        std::printf("\n@@signal %s %d\n", program.c_str(), WTERMSIG(status));
    else
        std::printf("\n@@status %s %d\n", program.c_str(), WEXITSTATUS(status));
}

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < line.size()) {
        std::size_t end = line.find(' ', start);
        if (end == std::string::npos)
            end = line.size();
        if (end > start)
            words.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

} // namespace

int main()
{
    mount_at("devtmpfs", "/dev");
    take_console();
    mount_at("proc", "/proc");
    mount_at("sysfs", "/sys");
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The console may hold a partial line of the firmware's or the kernel's.
    std::printf("\n@@init\n");

    std::string script;
    if (!read_whole("/script", &script))
        std::printf("@@note no /script\n");
    std::size_t start = 0;
    while (start < script.size()) {
        std::size_t end = script.find('\n', start);
        if (end == std::string::npos)
            end = script.size();
        std::vector<std::string> words = split(script.substr(start, end - start));
        start = end + 1;
        if (words.empty())
            continue;
        if (words[0] == "dump") {
            for (std::size_t i = 1; i < words.size(); ++i)
                dump(words[i], true);
        } else if (words[0] == "run") {
            run(words);
        } else {
            std::printf("@@note unknown command %s\n", words[0].c_str());
        }
    }
    std::printf("@@done\n");
    std::fflush(stdout);
    sync();
    reboot(RB_POWER_OFF);
    // Only reached if the machine cannot power off; init must not exit.
    for (;;)
        pause();
}
