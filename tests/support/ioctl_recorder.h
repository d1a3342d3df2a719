// What a test needs to run a program under the ioctl recorder
// (ioctl_shim.c): the environment entries that preload it and name its
// files, for process::set_env.
#pragma once

#include <string>
#include <vector>

namespace tarvelin_test {

// The recorder's shared object in this build.
std::string ioctl_shim_path();

// "NAME=value" entries: LD_PRELOAD, TARVELIN_IOCTL_LOG=log, and when given
// TARVELIN_MODEM_FILE=modem_file and TARVELIN_TTY_UART=1. Under ASan the
// preloaded object comes before the sanitizer's runtime, so ASAN_OPTIONS
// (ours, plus verify_asan_link_order=0) comes along too.
std::vector<std::string> ioctl_shim_env(const std::string& log, const std::string& modem_file = std::string(),
                                        bool uart = false);

// Writes the modem lines the recorder reports (words such as "CTS DSR")
// in one step: a file rewritten in place can be read half done, empty, by
// a program polling it at that moment.
bool set_modem_lines(const std::string& modem_file, const std::string& words);

}  // namespace tarvelin_test
