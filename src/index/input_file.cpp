/*
 * Opens an input path once and judges its type from the open descriptor, so the type checked
 * belongs to the very file that is later read. The constructor either leaves an accepted
 * descriptor open or throws after closing it. The destructor closes the descriptor unless
 * release() has handed it over.
 */
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dataset.h"

namespace ostrel_search {
namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISCHR(mode)) return "a character device";
    return "a special file";
}

}  // namespace

InputFile::InputFile(const std::string& path, InputKind kind) : path_(path) {
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting for one.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw InputError(path + ": cannot open: " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        // close() may change errno, so the reason is saved first. The destructor does not run for
        // a constructor that throws, hence the explicit close.
        const int error = errno;
        ::close(fd_);
        throw InputError(path + ": cannot read its type: " + std::strerror(error));
    }
    regular_ = S_ISREG(st.st_mode);
    const bool device_allowed = kind == InputKind::regular_or_device && S_ISCHR(st.st_mode);
    if (!regular_ && !device_allowed) {
        ::close(fd_);
        throw InputError(path + ": is " + kind_of(st.st_mode) + (kind == InputKind::regular ? ", not a regular file"
                                                                                         : ", not a regular file or "
                                                                                           "a character device"));
    }
    size_ = regular_ ? static_cast<uint64_t>(st.st_size) : 0;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string InputFile::reopen_name() const { return "/proc/self/fd/" + std::to_string(fd_); }

int InputFile::release() {
    const int fd = fd_;
    // The -1 makes the destructor skip its close, so the caller now owns the descriptor.
    fd_ = -1;
    return fd;
}

}  // namespace ostrel_search
