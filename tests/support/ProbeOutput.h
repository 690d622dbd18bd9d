#pragma once
// The output of a probe program: "key=value" lines and "log: LEVEL: message" lines.
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct ProbeOutput {
    std::map<std::string, std::string> values;
    std::vector<std::string> log;

    explicit ProbeOutput(const std::string& text) {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("log: ", 0) == 0) {
                log.push_back(line.substr(5));
            } else if (const size_t equals = line.find('='); equals != std::string::npos) {
                values[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
    }
    // The value of `key`, "<missing>" when the probe did not print it.
    std::string operator[](const std::string& key) const {
        const auto found = values.find(key);
        return found == values.end() ? "<missing>" : found->second;
    }
    bool Logged(const std::string& line) const {
        for (const std::string& logged : log) {
            if (logged == line) {
                return true;
            }
        }
        return false;
    }
    size_t LoggedPrefix(const std::string& prefix) const {
        size_t count = 0;
        for (const std::string& logged : log) {
            count += logged.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }
};

}  // namespace testsupport
