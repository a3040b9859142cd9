// Input files opened for reading without ever blocking on the open: a FIFO with no writer, a socket or
// a directory is refused with its kind named, rather than waited on or misread.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel_search {

// What an input path may be: a regular file only (formats that seek: HDF5, index files), or also a
// character device (record streams such as /dev/zero, read one record at a time).
enum class InputKind { regular, regular_or_device };

class InputFile {
  public:
    // Opens `path` read-only with O_NONBLOCK and checks its type; throws InputError "PATH: problem".
    // O_NONBLOCK stays set: a regular file ignores it, and a device with nothing to read (a terminal)
    // fails the read instead of hanging it.
    InputFile(const std::string& path, InputKind kind);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    int fd() const { return fd_; }
    bool regular() const { return regular_; }
    uint64_t size() const { return size_; }  // bytes of a regular file; 0 for a device
    const std::string& path() const { return path_; }
    // A name that opens this same file again (/proc/self/fd/N), for libraries that take a name only.
    std::string reopen_name() const;
    // Hands the descriptor over (to fdopen): the destructor then leaves it open.
    int release();

  private:
    std::string path_;
    int fd_ = -1;
    bool regular_ = false;
    uint64_t size_ = 0;
};

}  // namespace ostrel_search
