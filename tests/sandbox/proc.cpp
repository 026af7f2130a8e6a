#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/sandbox/sandbox.h"

namespace sandbox {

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
