// Instructions per function of a chip code test program under qemu-mipsel -cpu 4KEc, counted
// from its trace by the bench's own counter (platform/chip/bench/count.awk), all regions
// together: the figures ./quorrela bench prints come from the same count.
#pragma once
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

namespace testing_support {

inline std::map<std::string, uint64_t> qemuCounts(const std::string& elf, const std::string& scratch) {
    auto sh = [](const std::string& command) {
        std::string out;
        FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
        return out;
    };
    std::string syms = scratch + ".syms";
    sh(std::string(MIPS_NM) + " -S -n -C --defined-only " + elf +
       " | awk 'NF >= 4 && $3 ~ /^[TtWw]$/ { printf \"%s %08x \", $1, strtonum(\"0x\" $1) + strtonum(\"0x\" $2);"
       " $1 = $2 = $3 = \"\"; sub(/^ +/, \"\"); print }' > " +
       syms);
    std::string counts =
        sh(std::string(QEMU_MIPSEL) + " -cpu 4KEc -singlestep -d exec,nochain -D /dev/stdout " + elf +
           " | awk -v syms=" + syms + " -v marker=none -f " + QUORRELA_ROOT + "/platform/chip/bench/count.awk");
    std::map<std::string, uint64_t> per;
    std::istringstream in(counts);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string kind, name;
        int region;
        uint64_t n;
        if (l >> kind >> region >> n && kind == "fn") {
            std::getline(l >> std::ws, name);
            per[name] += n;
        }
    }
    return per;
}

}  // namespace testing_support
