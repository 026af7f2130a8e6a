#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/sandbox/sandbox.h"

namespace sandbox {

bool CanTakeUserId(uid_t uid) {
    if (geteuid() != 0) {
        return false;
    }
    // Lines of "first-inside first-outside count".
    std::ifstream map("/proc/self/uid_map");
    unsigned long long first = 0;
    unsigned long long outside = 0;
    unsigned long long count = 0;
    while (map >> first >> outside >> count) {
        if (uid >= first && uid - first < count) {
            return true;
        }
    }
    return false;
}

std::string StatField(std::string_view pid, int number) {
    std::ifstream file("/proc/" + std::string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The name, field 2, is in parentheses and may hold spaces and ')'.
    const std::size_t afterName = stat.rfind(')');
    if (afterName == std::string::npos || number < 3) {
        return {};
    }
    std::istringstream fields(stat.substr(afterName + 1));
    std::string field;
    for (int at = 3; at <= number && fields >> field; ++at) {
        if (at == number) {
            return field;
        }
    }
    return {};
}

long NamedNumber(const std::string& path, std::string_view name) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with(name)) {
            return std::strtol(line.c_str() + name.size(), nullptr, 10);
        }
    }
    return -1;
}

}  // namespace sandbox
