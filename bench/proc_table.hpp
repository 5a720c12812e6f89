// What /proc says of the machine's processes, for the benchmarks that weigh a program and its
// children: CPU ticks, resident memory, parents and command lines.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace kivo::bench {

struct ProcInfo {
    pid_t parent = 0;
    std::string name;
    long long ticks = 0;  // utime + stime of all its threads
    long long rss_kib = 0;
};

// Every process on the machine, as /proc shows it now (processes that end meanwhile are left out).
inline std::map<pid_t, ProcInfo> processes() {
    std::map<pid_t, ProcInfo> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string stat = testing::slurp(entry.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
        ProcInfo info;
        info.name = stat.substr(open + 1, close - open - 1);
        // After the name: state, ppid, then nine fields up to utime and stime.
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long long ppid = 0, skip = 0, utime = 0, stime = 0;
        rest >> state >> ppid;
        for (int i = 0; i < 9; ++i) rest >> skip;
        rest >> utime >> stime;
        info.parent = static_cast<pid_t>(ppid);
        info.ticks = utime + stime;
        std::istringstream status(testing::slurp(entry.path() / "status"));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) info.rss_kib = std::stoll(line.substr(6));
        out[static_cast<pid_t>(std::stoi(name))] = info;
    }
    return out;
}

inline bool descends_from(const std::map<pid_t, ProcInfo>& all, pid_t pid, pid_t root) {
    for (pid_t at = pid; at > 1;) {
        if (at == root) return true;
        const auto found = all.find(at);
        if (found == all.end()) return false;
        at = found->second.parent;
    }
    return false;
}

// A process's argument vector.
inline std::vector<std::string> cmdline(pid_t pid) {
    const std::string raw = testing::slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    std::string current;
    for (char c : raw) {
        if (c == '\0') {
            args.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return args;
}

}  // namespace kivo::bench
