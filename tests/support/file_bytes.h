// Whole files as bytes, and per-process temporary names, for the tests that write and damage index files.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace ostrel_test {

// A name under the test's temporary folder, unique to this process: "<prefix>_<pid>_<name>".
inline std::string temp_path(const std::string& prefix, const std::string& name) {
    return ::testing::TempDir() + prefix + "_" + std::to_string(::getpid()) + "_" + name;
}

inline std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace ostrel_test
