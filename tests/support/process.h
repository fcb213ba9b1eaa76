// Commands and files of the system's, from a test: the tools under test and the oracles
// (mkfs.fat, mtools, sox, qemu, gdb) are run through the shell.
#pragma once
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testsupport {

struct Ran {
    int status = -1;  // the exit status; -1 if it could not be run or a signal ended it
    std::string out;  // its standard output (the command redirects its errors where it wants them)
};

inline Ran run(const std::string& command) {
    Ran r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = pclose(p);
    // The shell passes a signal that ended the command on as 128 + its number.
    r.status = WIFEXITED(st) && WEXITSTATUS(st) < 128 ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace testsupport
