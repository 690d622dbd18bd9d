// kivbox: the box simulator. Parses the command line and runs one session.
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "tools/kivbox/BoxSession.h"
#include "tools/kivbox/Options.h"
#include "tools/kivbox/Output.h"

int main(int argc, char** argv) {
    using namespace kivbox;
    Options options;
    std::string error;
    // argv[0], the program name, is left out, as ParseOptions expects.
    if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        PrintError(error);
        PrintErrorText(UsageText());
        return kExitUsage;
    }
    if (options.help) {
        PrintText(UsageText());
        return kExitOk;
    }
    try {
        // The session takes the options by move. Any std::exception leaving its constructor or Run
        // prints a "stopped:" line and ends the process with kExitConnectionFailed.
        BoxSession session(std::move(options));
        return session.Run();
    } catch (const std::exception& e) {
        PrintError(std::string("stopped: ") + e.what());
        return kExitConnectionFailed;
    }
}
