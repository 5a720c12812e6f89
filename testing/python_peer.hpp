// A loopback test peer written in Python (testing/share/*.py), run with Debian's /usr/bin/python3.
// The script prints "PORT <n>" once it listens on 127.0.0.1; the peer is ended when this object
// is dropped.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/process.hpp"

namespace kivo::testing {

class PythonPeer {
public:
    // `script` is a file name below testing/share/. On failure answers null with the reason.
    static std::unique_ptr<PythonPeer> start(const std::string& script, const std::vector<std::string>& args,
                                             std::string& error);

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// The folder testing/share/ of the source tree.
std::filesystem::path peer_script_dir();

}  // namespace kivo::testing
