// A fresh directory per test, removed with its contents at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarvelin_test {

struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/tarvelin-endpoints-XXXXXX";
        if (::mkdtemp(tmpl)) path = tmpl;
    }
    ~temp_dir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace tarvelin_test
