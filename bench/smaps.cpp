/*
 * Splits the resident memory of a running process into named parts, from what /proc says of its
 * mappings and from the symbols of its program file. Each mapping goes to one part by its path,
 * permissions, alignment and lower neighbour, and brings its resident size along. The embedded web
 * files and the ring can share a mapping with something else, so their pages are counted one by
 * one in pagemap and the remainder goes to the other part. The process total is read separately at
 * the end, and no state is kept between calls.
 */
#include "smaps.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

struct Vma {
    std::uint64_t lo = 0, hi = 0;
    std::string perm, path;
    double rss_kib = 0;
};

// Mappings stay in the kernel's ascending address order, which the neighbour checks in mem_parts
// rely on. The list is empty when the file can't be opened.
std::vector<Vma> read_smaps(pid_t pid) {
    std::vector<Vma> v;
    std::string path = "/proc/" + std::to_string(pid) + "/smaps";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return v;
    char line[4096];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long lo, hi;
        char perm[8];
        int name_at = 0;
        // Only a mapping's header line fits this pattern. The skipped fields are offset, device
        // and inode; %n isn't counted in the result, so name_at shows that the scan got past them.
        // An anonymous mapping has nothing after the inode and ends up with an empty path.
        if (std::sscanf(line, "%llx-%llx %7s %*s %*s %*s %n", &lo, &hi, perm, &name_at) == 3 && name_at > 0) {
            Vma m;
            m.lo = lo;
            m.hi = hi;
            m.perm = perm;
            m.path = line + name_at;
            while (!m.path.empty() && (m.path.back() == '\n' || m.path.back() == ' ')) m.path.pop_back();
            v.push_back(m);
            continue;
        }
        unsigned long long kb;
        // An Rss line belongs to the header last seen.
        if (!v.empty() && std::sscanf(line, "Rss: %llu kB", &kb) == 1) v.back().rss_kib = static_cast<double>(kb);
    }
    std::fclose(f);
    return v;
}

double rollup_rss(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[256];
    double rss = 0;
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long kb;
        if (std::sscanf(line, "Rss: %llu kB", &kb) == 1) rss = static_cast<double>(kb);
    }
    std::fclose(f);
    return rss;
}

// The embedded web files' address ranges in the program file, from its
// symbols (nm): tarvelin's web_files.cpp names them *_raw and *_gz.
std::vector<std::pair<std::uint64_t, std::uint64_t>> asset_ranges(std::string const& exe) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> r;
    // -C demangles, which the namespace test below needs; -S adds the size that gives a range its
    // end.
    std::string cmd = "nm -S -C --defined-only '" + exe + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char line[4096];
    while (std::fgets(line, sizeof line, p)) {
        unsigned long long at, size;
        char type;
        int name_at = 0;
        if (std::sscanf(line, "%llx %llx %c %n", &at, &size, &type, &name_at) != 3) continue;
        std::string name = line + name_at;
        // fgets keeps the newline, so searching for it with the suffix matches only at the end of
        // the name.
        if ((type == 'r' || type == 'R') && name.find("(anonymous namespace)::") == 0 &&
            (name.find("_raw\n") != std::string::npos || name.find("_gz\n") != std::string::npos)) {
            r.push_back({at, at + size});
        }
    }
    pclose(p);
    return r;
}

// Resident pages of [lo, hi) in the process, from its pagemap (bit 63).
double resident_kib(int pagemap, std::uint64_t lo, std::uint64_t hi) {
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    double kib = 0;
    // Partly covered pages count whole: with 4096-byte pages, 0x1800 to 0x2100 touches the pages
    // at 0x1000 and 0x2000 and can give 8 KiB.
    for (std::uint64_t a = lo / page * page; a < hi; a += page) {
        std::uint64_t e = 0;
        // Pagemap holds one 8-byte entry per page, so address 0x2000 is read at offset 16. A
        // failed read counts as not resident.
        if (pread(pagemap, &e, sizeof e, static_cast<off_t>(a / page * sizeof e)) == sizeof e && (e >> 63))
            kib += static_cast<double>(page) / 1024;
    }
    return kib;
}

bool is_anon(Vma const& m) { return m.path.empty(); }

// Matches by prefix, so the version after .so doesn't matter. Every other mapped file lands in
// other_libs, library or not.
MemParts::Part library_part(std::string const& path) {
    auto base = path.substr(path.rfind('/') + 1);
    if (base.rfind("libcrypto.so", 0) == 0) return MemParts::libcrypto;
    if (base.rfind("libssl.so", 0) == 0) return MemParts::libssl;
    if (base.rfind("libc.so", 0) == 0) return MemParts::libc;
    if (base.rfind("libstdc++.so", 0) == 0) return MemParts::libstdcxx;
    return MemParts::other_libs;
}

}  // namespace

char const* mem_part_name(int part) {
    static char const* const names[MemParts::count] = {"libcrypto",
                                                       "libssl",
                                                       "libc",
                                                       "libstdc++",
                                                       "other shared libraries",
                                                       "program code and constants",
                                                       "embedded web files",
                                                       "program data",
                                                       "heap (malloc arenas)",
                                                       "thread stacks",
                                                       "main stack",
                                                       "ring",
                                                       "page block",
                                                       "other"};
    return part >= 0 && part < MemParts::count ? names[part] : "?";
}

// Rounds a record plus 8 bytes up to a multiple of 8, then the whole sum up to 64 KiB. A bound of
// 1048576 with records of 16384 gives rec 16392 and a sum of 1146896, which becomes 1179648.
std::uint64_t tarvelin_ring_bytes(std::uint64_t bound, std::uint64_t record_max) {
    const std::uint64_t unit = 1u << 16;
    const std::uint64_t rec = (record_max + 8 + 7) / 8 * 8;
    return (bound + 2 * rec + unit + unit - 1) / unit * unit;
}

// A ring_bytes of 0 turns off the web file, ring and page block parts; such memory then stays in
// the general ones.
MemParts mem_parts(pid_t pid, std::uint64_t ring_bytes) {
    MemParts out;
    std::vector<Vma> maps = read_smaps(pid);
    if (maps.empty()) return out;
    char exe_buf[4096];
    std::string exe_link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t n = readlink(exe_link.c_str(), exe_buf, sizeof exe_buf - 1);
    // readlink doesn't terminate the string, so its length is passed on.
    std::string exe = n > 0 ? std::string(exe_buf, static_cast<std::size_t>(n)) : "";

    // The program's load address: its first mapping is at file offset 0.
    std::uint64_t load = 0;
    for (auto const& m : maps) {
        if (m.path == exe) {
            load = m.lo;
            break;
        }
    }
    int pagemap = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pagemap >= 0 && ring_bytes > 0 && load != 0) {
        for (auto const& [lo, hi] : asset_ranges(exe))
            out.kib[MemParts::assets] += resident_kib(pagemap, load + lo, load + hi);
    }

    const std::uint64_t arena_align = 64ull << 20;  // malloc's thread heaps are aligned to their maximum size
    for (std::size_t i = 0; i < maps.size(); i++) {
        Vma const& m = maps[i];
        MemParts::Part part = MemParts::other;
        const bool rw = m.perm.rfind("rw", 0) == 0;
        const bool guard_below =
            i > 0 && maps[i - 1].hi == m.lo && maps[i - 1].perm.rfind("---", 0) == 0 && is_anon(maps[i - 1]);
        // Tested before the general file case, which would take the program for a library.
        if (!exe.empty() && m.path == exe) {
            part = rw ? MemParts::program_data : MemParts::program;
        } else if (!m.path.empty() && m.path[0] == '/') {
            part = library_part(m.path);
        } else if (m.path == "[heap]") {
            part = MemParts::heap;
        } else if (m.path == "[stack]") {
            part = MemParts::main_stack;
        } else if (is_anon(m) && rw) {
            // Must precede the guard test: an arena may lie right above the inaccessible tail of
            // another and would pass for a thread stack.
            if (m.lo % arena_align == 0) {
                part = MemParts::heap;
            } else if (guard_below) {
                part = MemParts::stacks;
            } else if (ring_bytes > 0 && m.hi - m.lo >= ring_bytes) {
                // The ring is mapped first, the page block after it, just
                // below: the kernel merges the two into one mapping.
                double ring_kib = pagemap >= 0 ? resident_kib(pagemap, m.hi - ring_bytes, m.hi) : m.rss_kib;
                out.kib[MemParts::ring] += ring_kib;
                // Taken by subtraction, so both shares add up to the mapping's Rss. Without
                // pagemap the ring gets it all.
                out.kib[MemParts::pages] += m.rss_kib - ring_kib;
                continue;
            } else if (ring_bytes > 0 && m.hi - m.lo >= (2ull << 20)) {
                part = MemParts::pages;
            } else if (i > 0 && maps[i - 1].path == exe && maps[i - 1].hi == m.lo) {
                part = MemParts::program_data;  // .bss beyond the file
            }
        }
        out.kib[part] += m.rss_kib;
    }
    if (pagemap >= 0) ::close(pagemap);
    // The web files are read-only data already counted with the program's mappings; taking them
    // out here keeps them from counting twice.
    out.kib[MemParts::program] -= out.kib[MemParts::assets];
    out.rss_kib = rollup_rss(pid);
    out.ok = out.rss_kib > 0;
    return out;
}
