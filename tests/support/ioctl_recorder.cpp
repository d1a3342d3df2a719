/*
 * Builds the environment that preloads the ioctl shim into a program, and replaces the file from
 * which the shim reads its input lines.
 */
#include "support/ioctl_recorder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace tarvelin_test {

std::string ioctl_shim_path() { return std::string(TARVELIN_BINARY_DIR) + "/tests/support/libtarvelin_ioctl_shim.so"; }

std::vector<std::string> ioctl_shim_env(const std::string& log, const std::string& modem_file, bool uart) {
    std::vector<std::string> env{"LD_PRELOAD=" + ioctl_shim_path(), "TARVELIN_IOCTL_LOG=" + log};
    if (!modem_file.empty()) env.push_back("TARVELIN_MODEM_FILE=" + modem_file);
    if (uart) env.push_back("TARVELIN_TTY_UART=1");
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Options already set are kept in front, joined by a colon: "a=1" becomes
    // "a=1:verify_asan_link_order=0".
    std::string options = asan && *asan ? std::string(asan) + ":" : std::string();
    env.push_back("ASAN_OPTIONS=" + options + "verify_asan_link_order=0");
    return env;
}

bool set_modem_lines(const std::string& modem_file, const std::string& words) {
    const std::string next = modem_file + ".next";
    {
        std::ofstream out(next, std::ios::trunc);
        out << words;
        if (!out.flush()) return false;
    }
    // The new file lies in the same directory, so rename replaces the old one atomically.
    return std::rename(next.c_str(), modem_file.c_str()) == 0;
}

}  // namespace tarvelin_test
