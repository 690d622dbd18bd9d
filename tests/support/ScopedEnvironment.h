/*
 * Each set records a variable's previous value, or its absence, before overwriting it; the
 * destructor undoes the records in reverse order.
 */
#pragma once
// Sets environment variables for the children started while it lives; puts the old values back.
#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    void set(const std::string& name, const std::string& value) {
        const char* old = getenv(name.c_str());
        // nullopt marks a variable that did not exist, so the destructor unsets it rather than
        // leaving it set to an empty value.
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        // Reverse order handles a name set twice: with X=a then X=b, the saved "a" is restored
        // first and X's original value last.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                unsetenv(it->first.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
