/*
 * Runs each document's verification in a process of its own and brings the result back through a
 * pipe. The service side sends a job over a socket pair, with the document and the pipe's write
 * end attached; the forked server takes it, forks a child for it and keeps the write end until
 * that child is reaped. The child writes its id and its verdict, the server then adds how the
 * child ended, and the service's reader puts the records together from whatever pieces arrive. One
 * poll loop handles both new jobs and ended children, so the map of open channels needs no lock.
 */
#include "results/verification/verifier_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "results/intake/document.h"

namespace {

// A job, as the service hands it over: these numbers, with the document (in a memory file) and
// the write end of the job's channel passed along as descriptors.
struct job_request {
    // The struct crosses the socket as raw bytes, which works because both ends are forks of one
    // program. The first two numbers become the child's verify_limits, the third its RLIMIT_CPU.
    double cpu_seconds;
    std::int64_t thread_limit;
    std::int64_t cpu_limit_s;
};

// The channel's records: a tag, the length of what follows, then that.
constexpr char child_tag = 'c', verdict_tag = 'v', ended_tag = 'x';
// 1 + 4 = 5 bytes: a child record with a 4-byte process id is 9 bytes in all.
constexpr std::size_t record_head = 1 + sizeof(std::uint32_t);

bool write_all(int fd, const char *bytes, std::size_t length)
{
    // A write may take only part of the bytes, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    while (length > 0) {
        const ssize_t n = ::write(fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_record(int fd, char tag, const std::string &payload)
{
    // Fills all five head bytes with the tag; the copy below then overwrites the last four with
    // the length, in the machine's own byte order.
    std::string record(record_head, tag);
    const auto length = static_cast<std::uint32_t>(payload.size());
    std::memcpy(&record[1], &length, sizeof length);
    record += payload;
    return write_all(fd, record.data(), record.size());
}

std::string int_bytes(int value)
{
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// A verdict's fields one after another, each ended by a NUL (no field holds one), the
// CPU-seconds as text.
std::string packed(const verdict &v)
{
    std::string out;
    for (const std::string &field : {std::to_string(static_cast<int>(v.state)), v.kernel, v.row,
                                     v.reason, std::to_string(v.cpu_seconds)})
        out.append(field).push_back('\0');
    return out;
}

// Reverses packed: exactly five NUL-ended fields and nothing after them. The target is written
// only once the field count and the state's range have been checked, so a refused payload leaves
// it as it was.
bool unpacked(const std::string &in, verdict *v)
{
    std::string fields[5];
    std::size_t at = 0;
    for (std::string &field : fields) {
        const std::size_t end = in.find('\0', at);
        if (end == std::string::npos)
            return false;
        field = in.substr(at, end - at);
        at = end + 1;
    }
    const int state = std::atoi(fields[0].c_str());
    if (at != in.size() || state < 0 || state > static_cast<int>(verify_state::unverifiable))
        return false;
    v->state = static_cast<verify_state>(state);
    v->kernel = fields[1];
    v->row = fields[2];
    v->reason = fields[3];
    v->cpu_seconds = std::strtod(fields[4].c_str(), nullptr);
    return true;
}

std::string read_document(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return {};
    // The size comes from fstat and the bytes from pread at explicit offsets, because the
    // descriptor's shared offset still stands at the end after the service wrote the document. A
    // failed or short read gives an empty string, never part of a document.
    std::string document(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t at = 0;
    while (at < document.size()) {
        const ssize_t n = ::pread(fd, &document[at], document.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        at += static_cast<std::size_t>(n);
    }
    return document;
}

// One verification, in a child of the verifier: tells its id, verifies, writes the verdict.
[[noreturn]] void verify_in_child(const verification_inputs &inputs, const job_request &job,
                                  int document_fd, int channel, pid_t verifier)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the verifier ended before the prctl above took effect, its death signal will never come;
    // a changed parent id shows that case.
    if (::getppid() != verifier)
        ::_exit(1);
    // Verifications yield to the service's HTTP threads (the inputs, made at its start, do not).
    ::setpriority(PRIO_PROCESS, 0, 10);
    // The count starts at zero for a forked child, so the limit covers this document alone. When
    // it is reached the kernel ends the child by a signal, which the ended record's status then
    // shows.
    const rlimit cpu{static_cast<rlim_t>(job.cpu_limit_s), static_cast<rlim_t>(job.cpu_limit_s)};
    ::setrlimit(RLIMIT_CPU, &cpu);
    const pid_t self = ::getpid();
    if (!write_record(channel, child_tag,
                      std::string(reinterpret_cast<const char *>(&self), sizeof self)))
        ::_exit(1);
    submission fields{};
    // No verdict is written here: the reader sees an ended record with exit status 1 and `decided`
    // still false.
    if (read_submission(read_document(document_fd), &fields).status != 0)
        ::_exit(1);
    const verify_limits limits{job.cpu_seconds, job.thread_limit};
    ::_exit(write_record(channel, verdict_tag, packed(verify_submission(inputs, fields, limits)))
                ? 0
                : 1);
}

// Takes one job off the socket; false once the service has closed its end.
bool take_job(int socket, const verification_inputs &inputs, std::map<pid_t, int> &channels,
              const sigset_t &child_mask)
{
    job_request job{};
    iovec part{&job, sizeof job};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // The socket keeps message boundaries, so one call takes one whole job, and a length of 0
    // means that the other end is closed.
    const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0)
        return errno == EINTR || errno == EAGAIN;
    if (n == 0)
        return false;
    int fds[2] = {-1, -1};
    int received = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                if (received < 2)
                    fds[received++] = fd;
                else
                    ::close(fd);
            }
    // A malformed job is dropped but the server goes on. Closing a received channel gives its
    // reader end of file without an ended record.
    if (n != sizeof job || received != 2 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        for (int i = 0; i < received; ++i)
            ::close(fds[i]);
        return true;
    }
    const int document_fd = fds[0], channel = fds[1];
    // Taken before the fork, so that the child can compare it with its parent's id.
    const pid_t verifier = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(socket);
        // A copy of another job's write end held here would keep that job's reader from seeing end
        // of file until this child ended too.
        for (const auto &[other, fd] : channels)
            ::close(fd);
        ::sigprocmask(SIG_UNBLOCK, &child_mask, nullptr);
        verify_in_child(inputs, job, document_fd, channel, verifier);
    }
    ::close(document_fd);
    if (child < 0) {
        // With no child to reap, the ended record is written here, with status -1.
        write_record(channel, ended_tag, int_bytes(-1));
        ::close(channel);
    } else {
        // The write end stays open here for the ended record. A child that ends at once is still
        // found in the map, because reap runs from the poll loop and not from a signal handler.
        channels[child] = channel;
    }
    return true;
}

// Says how each child that has ended ended, on its job's channel.
void reap(std::map<pid_t, int> &channels)
{
    int status = 0;
    pid_t child;
    // Pending SIGCHLDs merge into one, so a single wake-up may stand for several children; the
    // loop goes on until waitpid has no more to give.
    while ((child = ::waitpid(-1, &status, WNOHANG)) > 0) {
        const auto channel = channels.find(child);
        if (channel == channels.end())
            continue;
        // The child has exited by now, so this record follows whatever it wrote itself. Closing
        // the write end afterwards gives the reader its end of file.
        write_record(channel->second, ended_tag, int_bytes(status));
        ::close(channel->second);
        channels.erase(channel);
    }
}

[[noreturn]] void serve(int socket, pid_t service)
{
    // It ends with the service, however the service ends; its children end with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != service)
        ::_exit(0);
    // Nothing else of the parent's is held open here: a listening socket kept by a copy would
    // keep its address taken after the parent closed it.
    if (socket > 3)
        ::close_range(3, static_cast<unsigned>(socket) - 1, 0);
    ::close_range(static_cast<unsigned>(socket) + 1, ~0U, 0);
    // A job's worker may have stopped reading: its channel then says EPIPE, not SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // SIGCHLD must be blocked to be read from a signalfd, where poll can wait for it beside the
    // socket. Each job's child unblocks it again.
    sigset_t child_mask;
    sigemptyset(&child_mask);
    sigaddset(&child_mask, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_mask, nullptr);
    const int child_ended = ::signalfd(-1, &child_mask, SFD_CLOEXEC | SFD_NONBLOCK);
    if (child_ended < 0)
        ::_exit(1);
    verification_inputs_handle inputs;
    try {
        // Made once before the first job is taken; each child gets them through fork's copy of
        // memory. Jobs sent in the meantime wait in the socket.
        inputs = prepare_verification_inputs();
    } catch (const std::exception &) {
        ::_exit(1);
    }
    std::map<pid_t, int> channels;
    for (;;) {
        pollfd waits[2] = {{socket, POLLIN, 0}, {child_ended, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (waits[1].revents != 0) {
            signalfd_siginfo info[8];
            // Drained before reaping: a child that ends after the drain raises a new wake-up,
            // whereas draining last could swallow the signal of one that reap had missed. The
            // descriptor is non-blocking, so the loop stops once it is empty.
            while (::read(child_ended, info, sizeof info) > 0) {}
            reap(channels);
        }
        // A hang-up also sets revents, and take_job then reads the closed end and returns false.
        if (waits[0].revents != 0 && !take_job(socket, *inputs, channels, child_mask))
            break;
    }
    for (const auto &[child, fd] : channels)
        ::kill(child, SIGKILL);
    ::_exit(0);
}

} // namespace

bool verifier_process::start()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0)
        return false;
    const pid_t service = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        // Kept because the closes may change errno, which the caller reads.
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        errno = error;
        return false;
    }
    if (child == 0) {
        ::close(ends[0]);
        serve(ends[1], service);
    }
    ::close(ends[1]);
    // Set only on success, so after a failed start verify returns -1 and the destructor does
    // nothing.
    socket_ = ends[0];
    pid_ = child;
    return true;
}

verifier_process::~verifier_process()
{
    if (pid_ < 0)
        return;
    // Killed rather than asked: it may still be making its inputs. Its children end with it.
    ::close(socket_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

int verifier_process::verify(const std::string &document, const verify_limits &limits,
                             std::int64_t cpu_limit_s) const
{
    if (pid_ < 0)
        return -1;
    // A memory file takes the whole document without a reader at the other end, where a pipe would
    // block once full.
    const int document_fd = ::memfd_create("kestrun-document", MFD_CLOEXEC);
    if (document_fd < 0)
        return -1;
    int channel[2] = {-1, -1};
    if (!write_all(document_fd, document.data(), document.size()) ||
        ::pipe2(channel, O_CLOEXEC) != 0) {
        ::close(document_fd);
        return -1;
    }
    job_request job{limits.cpu_seconds, limits.thread_limit, cpu_limit_s};
    iovec part{&job, sizeof job};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    // The order matters: take_job reads the first descriptor as the document and the second as the
    // channel.
    const int passed[2] = {document_fd, channel[1]};
    std::memcpy(CMSG_DATA(c), passed, sizeof passed);
    ssize_t sent;
    // The message carries its own references to both descriptors, so the copies here can be closed
    // whether or not it was sent. Were this write end kept, the reader would never see end of
    // file.
    while ((sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {}
    ::close(document_fd);
    ::close(channel[1]);
    if (sent != static_cast<ssize_t>(sizeof job)) {
        ::close(channel[0]);
        return -1;
    }
    // The caller owns this descriptor and must close it.
    return channel[0];
}

bool verification_report::read(const char *bytes, std::size_t length)
{
    // Pipe reads can split a record anywhere, so an unfinished one waits here for the next call.
    // Of a 9-byte child record, 6 bytes leave 6 - 5 = 1 byte of payload, less than the 4 stated,
    // and the loop stops.
    pending_.append(bytes, length);
    std::size_t at = 0;
    bool good = true;
    while (good && pending_.size() - at >= record_head) {
        std::uint32_t size = 0;
        std::memcpy(&size, &pending_[at + 1], sizeof size);
        if (pending_.size() - at - record_head < size)
            break;
        const std::string payload = pending_.substr(at + record_head, size);
        switch (pending_[at]) {
        case child_tag:
            // A second child record is malformed, as is a second verdict, a verdict after the end,
            // or a second end.
            good = size == sizeof child && child == 0;
            if (good)
                std::memcpy(&child, payload.data(), sizeof child);
            break;
        case verdict_tag:
            good = !decided && !ended && unpacked(payload, &outcome);
            decided = good;
            break;
        case ended_tag:
            good = size == sizeof status && !ended;
            if (good)
                std::memcpy(&status, payload.data(), sizeof status);
            ended = good;
            break;
        default:
            good = false;
        }
        at += record_head + size;
    }
    // Drops the records taken in and keeps the start of an unfinished one.
    pending_.erase(0, at);
    return good;
}
