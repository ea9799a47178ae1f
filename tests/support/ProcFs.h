// What /proc tells of a process (its descriptors, threads and resident memory) and of a listening
// socket.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "Threads.h"

namespace quelvane {

// The descriptors a process holds, each as "N -> what it points at".
inline std::vector<std::string> descriptorsOf(pid_t pid) {
    std::vector<std::string> held;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ignored;
        held.push_back(entry.path().filename().string() + " -> " +
                       std::filesystem::read_symlink(entry.path(), ignored).string());
    }
    return held;
}

// The descriptors of descriptorsOf less the pipes to the thread checker's symbolizer, a child that
// the proxy of that build starts with itself.
inline std::vector<std::string> withoutCheckerPipes(pid_t pid, std::vector<std::string> held) {
    std::vector<std::string> pipes;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream children(task.path() / "children");
        for (pid_t child; children >> child;) {
            std::string comm;
            std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), comm);
            if (comm != "llvm-symbolizer") continue;
            for (const std::string& end : descriptorsOf(child))
                if (end.find(" -> pipe:[") != std::string::npos) pipes.push_back(end.substr(end.find(" -> ")));
        }
    }
    std::erase_if(held, [&](const std::string& descriptor) {
        const size_t arrow = descriptor.find(" -> ");
        return arrow != std::string::npos &&
               std::find(pipes.begin(), pipes.end(), descriptor.substr(arrow)) != pipes.end();
    });
    return held;
}

// Whether a descriptor of descriptorsOf is one of the five text logs, which the proxy keeps open.
inline bool isTextLog(const std::string& descriptor) {
    return descriptor.ends_with("-log.txt") || descriptor.ends_with("/files-downloaded.txt");
}

inline size_t threadsOf(pid_t pid) {
    size_t threads = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ++threads;
    return threads;
}

// The threads of a process that carry the name.
inline size_t threadsNamed(pid_t pid, const std::string& name) {
    size_t named = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == name) ++named;
    }
    return named;
}

// Resident memory in MiB.
inline size_t residentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) / 1024;
    throw std::runtime_error("no VmRSS for " + std::to_string(pid));
}

// How many connections wait in the accept queue of the socket listening on the loopback port.
inline size_t acceptQueueLength(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues;
        fields >> slot >> address >> remote >> state >> queues;
        if (address == local && state == "0A") return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    throw std::runtime_error("nothing listens on 127.0.0.1:" + std::to_string(port));
}

// What a process holds: threads (those of the pool of short tasks apart, which end once idle),
// sockets, databases (without their journal files), the text logs it keeps open, other files.
struct Holdings {
    size_t threads = 0;
    size_t taskThreads = 0;
    size_t sockets = 0;
    size_t databases = 0;
    size_t textLogs = 0;
    size_t otherFiles = 0;

    bool operator==(const Holdings&) const = default;
};

inline Holdings holdingsOf(pid_t pid) {
    const size_t taskThreads = threadsNamed(pid, taskThreadName);
    Holdings held{threadsOf(pid) - taskThreads, taskThreads, 0, 0, 0, 0};
    for (const std::string& descriptor : descriptorsOf(pid)) {
        if (descriptor.find("socket:[") != std::string::npos)
            ++held.sockets;
        else if (descriptor.ends_with(".sqlite3"))
            ++held.databases;
        else if (isTextLog(descriptor))
            ++held.textLogs;
        else
            ++held.otherFiles;
    }
    return held;
}

inline std::string describe(const Holdings& h) {
    return std::to_string(h.threads) + " threads and " + std::to_string(h.taskThreads) + " task threads, " +
           std::to_string(h.sockets) + " sockets, " + std::to_string(h.databases) + " databases, " +
           std::to_string(h.textLogs) + " text logs, " + std::to_string(h.otherFiles) + " other files";
}

}  // namespace quelvane
